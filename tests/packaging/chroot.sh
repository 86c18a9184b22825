#!/bin/sh
# Makes, or reuses when less than a week old, a root file system tarball of
# a Debian suite with mmdebstrap from the mirrors in the machine's own apt
# sources, cached beside the virtual machines' packages. The suite is the
# machine's own release (tests/shared/sources.sh release), which the package is
# built and checked for, or unstable, which it is uploaded to. buildd holds
# build-essential and apt, for sbuild; minbase is the smallest system, for
# piuparts and autopkgtest; lintian is minbase with lintian, whose checks
# follow the suite's policy. Not root, mmdebstrap runs in unshare mode, which
# needs a user namespace and a subordinate id range (mode.sh); as root it
# needs neither. Prints the tarball's path.
#   chroot.sh buildd|minbase|lintian [unstable]
set -eu
export LC_ALL=C
here=$(dirname "$0")
# shellcheck source=/dev/null # lint reads it on its own
. "$here/../shared/fail.sh"
says chroot:
case ${2-} in
'') suite=$(sh "$here/../shared/sources.sh" release) ;;
unstable) suite=unstable ;;
*) usage ;;
esac
name=$suite-$(dpkg --print-architecture)
case ${1-} in
buildd) tarball=$name-buildd.tar variant=buildd include='' ;;
minbase) tarball=$name-minbase.tar.gz variant=minbase include='' ;;
lintian) tarball=$name-lintian.tar.gz variant=minbase include=--include=lintian ;;
*) usage ;;
esac
dir=${XDG_CACHE_HOME:-$HOME/.cache}/console_redirect/chroot
new=$dir/new-$tarball
log=$new.log
tarball=$dir/$tarball

sh "$here/mode.sh" >/dev/null
# The clones on this machine share the cache, and a run's tests ask for the
# same entry at once: one maker at a time, the others wait for it and take
# its tarball. The new tarball replaces the old by a rename, so a run still
# reading the old one reads it whole.
mkdir -p "$dir"
exec 9>"$tarball.lock"
flock 9
if [ -n "$(find "$tarball" -mtime -7 2>/dev/null)" ]; then
	echo "$tarball"
	exit 0
fi

need mmdebstrap:mmdebstrap
pid=''
# shellcheck disable=SC2317,SC2329 # the trap runs it
cleanup() {
	if [ -n "$pid" ]; then
		kill "$pid" 2>/dev/null || true
		wait "$pid" || true
	fi
	rm -f "$new" "$new.sources" "$log"
}
trap cleanup EXIT
trap 'exit 1' HUP INT TERM
# apt retries a download that fails, with pauses (Debian 12 and 13 do so by
# default; the option says so). Unstable's Release file on a mirror that is
# not refreshed passes its Valid-Until date within a week; its signature is
# still checked. The options stay in the tarball's apt configuration, for
# sbuild, piuparts and autopkgtest.
set -- --aptopt='Acquire::Retries "3"'
[ "$suite" != unstable ] || set -- "$@" --aptopt='Acquire::Check-Valid-Until "false"'
sh "$here/../shared/sources.sh" "$suite" >"$new.sources"
# The name's ending tells mmdebstrap the format. In the background, so that
# a signal to this script alone ends it too.
# shellcheck disable=SC2086 # no package is no word
mmdebstrap --variant="$variant" $include "$@" --architectures="$(dpkg --print-architecture)" \
	"$suite" "$new" - <"$new.sources" >"$log" 2>&1 9>&- &
pid=$!
rc=0
wait "$pid" || rc=$?
pid=''
[ "$rc" -eq 0 ] || fail "mmdebstrap exits $rc making $tarball:
$(log_errors "$log" 20)"
mv "$new" "$tarball"
echo "$tarball"

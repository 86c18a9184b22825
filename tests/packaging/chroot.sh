#!/bin/sh
# Makes, or reuses when less than a week old, a root file system tarball of
# a Debian suite with mmdebstrap from the mirrors in the machine's own apt
# sources, cached beside the virtual machines' packages. The suite is the
# machine's own release (tests/sources.sh release), which the package is
# built and checked for, or unstable, which it is uploaded to. buildd holds
# build-essential and apt, for sbuild; minbase is the smallest system, for
# piuparts and autopkgtest; lintian is minbase with lintian, whose checks
# follow the suite's policy. Not root, mmdebstrap runs in unshare mode, which
# needs a user namespace and a subordinate id range (mode.sh); as root it
# needs neither. Prints the tarball's path.
# usage: chroot.sh buildd|minbase|lintian [unstable]
set -eu
export LC_ALL=C
here=$(dirname "$0")
usage() {
	echo "usage: chroot.sh buildd|minbase|lintian [unstable]" >&2
	exit 2
}
case ${2-} in
'') suite=$(sh "$here/../sources.sh" release) ;;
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
tarball=$dir/$tarball

sh "$here/mode.sh" >/dev/null
if [ -n "$(find "$tarball" -mtime -7 2>/dev/null)" ]; then
	echo "$tarball"
	exit 0
fi

command -v mmdebstrap >/dev/null || {
	echo "chroot: needs mmdebstrap (Debian package mmdebstrap)" >&2
	exit 1
}
# Unstable's Release file on a mirror that is not refreshed passes its
# Valid-Until date within a week; its signature is still checked. The
# option stays in the tarball's apt configuration, for sbuild, piuparts and
# autopkgtest.
set --
[ "$suite" != unstable ] || set -- --aptopt='Acquire::Check-Valid-Until "false"'
sources=$(sh "$here/../sources.sh" "$suite")
mkdir -p "$dir"
# The name's ending tells mmdebstrap the format.
# shellcheck disable=SC2086 # no package is no word
printf '%s\n' "$sources" |
	mmdebstrap --quiet --variant="$variant" $include "$@" \
		--architectures="$(dpkg --print-architecture)" "$suite" "$new" - >&2
mv "$new" "$tarball"
echo "$tarball"

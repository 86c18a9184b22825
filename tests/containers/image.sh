#!/bin/sh
# Makes the image a container of the package build starts from, as the
# release's own Debian image (minbase: the required packages, as Docker's
# debian images have) with the tree's Build-Depends installed, the
# way a CI job's apt-get build-dep leaves it; its apt lists are kept, so that
# apt-get build-dep in the container, offline, finds them all satisfied.
# It is cached per release, debian/control and recipe, and made anew when a
# week old; other images of the release made more than an hour before are
# then removed, so that trees of two recipes do not remove each other's
# image at every run. LINK becomes a hard link to the image, for the caller
# to import and then remove, so that the image it was given stays whole
# while another run replaces or removes the cached one; it must be on the
# cache's filesystem. Prints the cached tarball's path, whose name is the
# image's key.
# unstable's Release file on the mirror may be past its Valid-Until, which
# is accepted for unstable alone: it is a moving target, not a release.
#   image.sh bookworm|trixie|unstable SOURCE LINK
set -eu
export LC_ALL=C
suite=$1 source=$2 link=$3
here=$(dirname "$0")
cache=${XDG_CACHE_HOME:-$HOME/.cache}/console_redirect/containers
# The mirror may drop a connection now and then; apt tries again.
set -- --aptopt='Acquire::Retries "3"'
case $suite in
unstable) set -- "$@" --aptopt='Acquire::Check-Valid-Until "false"' ;;
bookworm | trixie) ;;
*)
	echo "image: unknown release $suite" >&2
	exit 2
	;;
esac
mkdir -p "$cache"
# The tree's Build-Depends and this recipe make the image.
key=$(cat "$source/debian/control" "$0" | sha256sum | cut -c1-16)
tarball=$cache/$suite-$key.tar

# Whatever writes or removes the release's images holds its lock: one
# maker at a time, and the others wait and take its image.
exec 9>>"$cache/$suite.lock"
flock 9
if [ -f "$tarball" ] && [ -z "$(find "$tarball" -mtime +6)" ]; then
	ln -f "$tarball" "$link"
	echo "$tarball"
	exit 0
fi

# The image is made in a folder of the cache, and then renamed into place.
# mmdebstrap works in a folder of the caller's TMPDIR, which apt's download
# user _apt must be able to reach, as it cannot reach one in root's home;
# killed, mmdebstrap leaves part of its tree there. Both are removed on
# every way out, even with no reader left of what it prints (SIGPIPE is
# caught for that, not ignored, so that mmdebstrap and apt keep it as it
# was).
tmp=$(mktemp -d "$cache/$suite.XXXXXX")
scratch=""
maker=""
end() {
	if [ -n "$maker" ]; then
		kill -TERM "-$maker" 2>/dev/null || true
		wait "$maker" || true
	fi
	rm -rf "$tmp" ${scratch:+"$scratch"}
}
trap end EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM
trap : PIPE
scratch=$(mktemp -d "${TMPDIR:-/tmp}/image.XXXXXX")
chmod 755 "$scratch"
sh "$here/../shared/sources.sh" "$suite" >"$tmp/sources"
mkdir "$tmp/src"
cp -R "$source/debian" "$tmp/src/"
# Debian 13's mmdebstrap gives apt the hook "cat >&N" on a descriptor N of
# its own, which dash cannot run where N is 10 or more: so it is where the
# caller leaves descriptors open (ctest leaves its tests 3 to 10). perl,
# which mmdebstrap runs on, closes them first. mmdebstrap runs in the
# background, so that a signal ends it at once, and in a process group of
# its own: it ends only once its hooks have ended, and so all of it is
# sent the signal, as a terminal sends it.
# shellcheck disable=SC2016 # $1 is mmdebstrap's, in its hooks
TMPDIR=$scratch perl -MPOSIX -e 'opendir(my $d, "/proc/self/fd") or die "image: /proc/self/fd: $!\n";
	my @fds = grep { /^\d+$/ && $_ > 2 } readdir $d;
	POSIX::close($_) for @fds;
	setpgrp(0, 0);
	exec { $ARGV[0] } @ARGV or die "image: $ARGV[0]: $!\n"' \
	mmdebstrap --variant=minbase --format=tar --include=build-essential --skip=cleanup/apt/lists "$@" \
	--customize-hook='mkdir -p "$1/tmp/src"' \
	--customize-hook="copy-in $tmp/src/debian /tmp/src" \
	--customize-hook='chroot "$1" apt-get build-dep -y --no-install-recommends /tmp/src' \
	--customize-hook='rm -rf "$1/tmp/src"' \
	"$suite" "$tmp/image.tar" - <"$tmp/sources" >&2 &
maker=$!
wait "$maker"
maker=""
mv "$tmp/image.tar" "$tarball"
# Older images, and what an older recipe left, go; a caller's link keeps
# the image it is importing.
find "$cache" -maxdepth 1 \( -name "$suite-*.tar" -o -name "$suite-*.tar.new" \) \
	! -name "${tarball##*/}" -mmin +60 -delete
rm -rf "$cache/$suite.src" "$cache/$suite.sources"
ln -f "$tarball" "$link"
echo "$tarball"

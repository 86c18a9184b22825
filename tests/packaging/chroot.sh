#!/bin/sh
# Makes, or reuses when less than a week old, a bookworm root file system
# tarball with mmdebstrap from the mirrors in the machine's own apt sources,
# cached beside the virtual machines' packages. buildd holds
# build-essential and apt, for sbuild; minbase is the smallest system, for
# piuparts and autopkgtest. Not root, mmdebstrap runs in unshare mode, which
# needs a user namespace and a subordinate id range (mode.sh); as root it
# needs neither. Prints the tarball's path.
# usage: chroot.sh buildd|minbase
set -eu
export LC_ALL=C
case ${1-} in
buildd) tarball=bookworm-$(dpkg --print-architecture)-buildd.tar ;;
minbase) tarball=bookworm-$(dpkg --print-architecture)-minbase.tar.gz ;;
*)
	echo "usage: chroot.sh buildd|minbase" >&2
	exit 2
	;;
esac
dir=${XDG_CACHE_HOME:-$HOME/.cache}/console_redirect/chroot
new=$dir/new-$tarball
tarball=$dir/$tarball

sh "$(dirname "$0")/mode.sh" >/dev/null
if [ -n "$(find "$tarball" -mtime -7 2>/dev/null)" ]; then
	echo "$tarball"
	exit 0
fi

command -v mmdebstrap >/dev/null || {
	echo "chroot: needs mmdebstrap (Debian package mmdebstrap)" >&2
	exit 1
}
sources=$(sh "$(dirname "$0")/../sources.sh")
mkdir -p "$dir"
# The name's ending tells mmdebstrap the format.
printf '%s\n' "$sources" |
	mmdebstrap --quiet --variant="$1" --architectures="$(dpkg --print-architecture)" bookworm "$new" - >&2
mv "$new" "$tarball"
echo "$tarball"

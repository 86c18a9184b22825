#!/bin/sh
# Makes the original tarball, console-redirect_VERSION.orig.tar.gz, from a
# source tree (a clone, or a plain copy without history): every file but
# debian/, build trees, dist/ and .git, in name order, owned by root, with
# modes reduced to what git keeps (executable or not) and one fixed time,
# the date of the first Debian upload of this upstream version. The same tree
# gives the same bytes, whatever the clone, the umask or the day.
# usage: orig.sh SOURCE DIR   (writes DIR/console-redirect_VERSION.orig.tar.gz)
set -eu
export LC_ALL=C
if [ $# -ne 2 ]; then
	echo "usage: orig.sh SOURCE DIR" >&2
	exit 2
fi
source=$(cd "$1" && pwd)
dir=$(cd "$2" && pwd)

version=$(sed -n '/^project(/,/)/s/^[[:space:]]*VERSION[[:space:]]*\([0-9.]*\).*/\1/p' \
	"$source/CMakeLists.txt")
[ -n "$version" ] || {
	echo "orig: no VERSION in $source/CMakeLists.txt" >&2
	exit 1
}
command -v dpkg-parsechangelog >/dev/null || {
	echo "orig: needs dpkg-parsechangelog (Debian package dpkg-dev)" >&2
	exit 1
}
# The changelog's entries, newest first; the oldest of this upstream version
# gives the time.
time=$(dpkg-parsechangelog -l "$source/debian/changelog" --all --format rfc822 |
	awk -v v="$version" '
	$1 == "Version:" { up = $2; sub(/-[^-]*$/, "", up); sub(/^[0-9]+:/, "", up) }
	$1 == "Timestamp:" && up == v { t = $2 }
	END { print t }')
[ -n "$time" ] || {
	echo "orig: debian/changelog has no entry for upstream version $version" >&2
	exit 1
}

name=console-redirect-$version
tarball=$dir/console-redirect_$version.orig.tar.gz
stage=$(mktemp -d "$dir/orig.XXXXXX")
trap 'rm -rf "$stage"' EXIT
trap 'exit 1' HUP INT TERM
mkdir "$stage/$name"
tar -C "$source" --exclude=./debian --exclude=./.git --exclude=./build --exclude=./dist \
	--exclude='./obj-*' --exclude="./${stage#"$source"/}" -cf - . |
	tar -C "$stage/$name" -xf -
tar -C "$stage" --sort=name --format=gnu --mtime="@$time" --owner=0 --group=0 \
	--numeric-owner --mode='u+rw,go-w,a+rX' -cf - "$name" | gzip -9n >"$stage/orig.tar.gz"
mv "$stage/orig.tar.gz" "$tarball"
echo "$tarball"

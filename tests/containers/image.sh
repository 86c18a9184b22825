#!/bin/sh
# Makes the image a container of the package build starts from, as the
# release's own Debian image (minbase: the required packages, as Docker's
# debian images have) with the tree's Build-Depends installed, the
# way a CI job's apt-get build-dep leaves it; its apt lists are kept, so that
# apt-get build-dep in the container, offline, finds them all satisfied.
# Prints the tarball's path. It is cached per release, debian/control and recipe,
# and made anew when a week old; other images of the release are removed.
# unstable's Release file on the mirror may be past its Valid-Until, which
# is accepted for unstable alone: it is a moving target, not a release.
#   image.sh bookworm|trixie|unstable SOURCE
set -eu
export LC_ALL=C
suite=$1 source=$2
cache=${XDG_CACHE_HOME:-$HOME/.cache}/console_redirect/containers
mkdir -p "$cache"
# The tree's Build-Depends and this recipe make the image.
key=$(cat "$source/debian/control" "$0" | sha256sum | cut -c1-16)
tarball=$cache/$suite-$key.tar

# One maker at a time per release; the others wait and take its image.
exec 9>"$cache/$suite.lock"
flock 9
if [ -f "$tarball" ] && [ -z "$(find "$tarball" -mtime +6)" ]; then
	echo "$tarball"
	exit 0
fi
case $suite in
unstable) set -- --aptopt='Acquire::Check-Valid-Until "false"' ;;
bookworm | trixie) set -- ;;
*)
	echo "image: unknown release $suite" >&2
	exit 2
	;;
esac
sh "$(dirname "$0")/../sources.sh" "$suite" >"$cache/$suite.sources"
rm -rf "$cache/$suite.src"
mkdir "$cache/$suite.src"
cp -R "$source/debian" "$cache/$suite.src/"
# shellcheck disable=SC2016 # $1 is mmdebstrap's, in its hooks
mmdebstrap --quiet --variant=minbase --format=tar --include=build-essential --skip=cleanup/apt/lists "$@" \
	--customize-hook='mkdir -p "$1/tmp/src"' \
	--customize-hook="copy-in $cache/$suite.src/debian /tmp/src" \
	--customize-hook='chroot "$1" apt-get build-dep -y --no-install-recommends /tmp/src' \
	--customize-hook='rm -rf "$1/tmp/src"' \
	"$suite" "$tarball.new" - <"$cache/$suite.sources" >&2
rm -rf "$cache/$suite.src" "$cache/$suite.sources"
find "$cache" -maxdepth 1 -name "$suite-*.tar" -delete
mv "$tarball.new" "$tarball"
echo "$tarball"

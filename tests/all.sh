#!/bin/sh
# Builds every preset and runs every test layer. As root it first installs
# what is missing with apt-get; otherwise it names what is missing and stops.
set -eu
cd "$(dirname "$0")/.."

packages="cmake make g++ clang-tidy cppcheck file binutils util-linux
	g++-arm-linux-gnueabihf qemu-user qemu-system-arm cpio dpkg-dev
	man-db valgrind strace"

missing=""
for p in $packages; do
	dpkg-query -W -f '${db:Status-Status}' "$p" 2>/dev/null | grep -qx installed ||
		missing="$missing $p"
done
if [ -n "$missing" ]; then
	if [ "$(id -u)" -ne 0 ]; then
		echo "missing Debian packages:$missing" >&2
		echo "run this script as root to install them, or: apt-get install$missing" >&2
		exit 1
	fi
	export DEBIAN_FRONTEND=noninteractive
	apt-get update
	apt-get install -y --no-install-recommends $missing
fi

presets="native sanitize armhf armhf-static"
status=0
for p in $presets; do
	echo "=== $p"
	cmake --preset "$p" >/dev/null
	cmake --build --preset "$p" --parallel
	ctest --preset "$p" || status=1
done
exit $status

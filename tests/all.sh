#!/bin/sh
# Builds every preset and runs every test layer. As root it first installs
# what is missing with apt-get; otherwise it names what is missing and stops.
set -eu
cd "$(dirname "$0")/.."

packages="cmake make g++ clang-tidy cppcheck file binutils util-linux
	g++-arm-linux-gnueabihf qemu-user qemu-system-arm cpio dpkg-dev
	man-db valgrind strace"

if [ "${CI:-}" = true ] && [ "$(id -u)" -ne 0 ]; then
	echo "under CI this runs as root: the guard and install steps need it" >&2
	exit 1
fi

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

# armhf comes before armhf-static, whose virtual machine also boots the dynamic build.
presets="native sanitize armhf armhf-static"
log=$(mktemp)
trap 'rm -f "$log"' EXIT
passed=0
failed=0
[ "$(id -u)" -ne 0 ] || sh tests/vm/setup.sh || failed=$((failed + 1))
for p in $presets; do
	echo "=== $p"
	if cmake --preset "$p" >/dev/null && cmake --build --preset "$p" --parallel; then
		ctest --preset "$p" 2>&1 | tee "$log" || true
		summary=$(sed -n 's/.*tests passed, \([0-9]*\) tests failed out of \([0-9]*\)/\1 \2/p' "$log")
		if [ -n "$summary" ]; then
			set -- $summary
			passed=$((passed + $2 - $1))
			failed=$((failed + $1))
		else
			failed=$((failed + 1))
		fi
	else
		echo "$p: configure or build failed"
		failed=$((failed + 1))
	fi
done
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]

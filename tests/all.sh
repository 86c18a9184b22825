#!/bin/sh
# Builds every preset and runs every test layer. As root it first installs
# what is missing with apt-get; otherwise it names what is missing and stops.
# Under CI=true nothing may be skipped.
set -eu
cd "$(dirname "$0")/.."

packages="cmake make g++ clang-tidy cppcheck shellcheck file binutils util-linux
	g++-arm-linux-gnueabihf crossbuild-essential-armhf libc6-dev:armhf
	musl:armhf musl-dev:armhf qemu-user qemu-system-arm cpio
	dpkg-dev debhelper lintian devscripts man-db mandoc manpages manpages-dev
	debian-archive-keyring openssh-client valgrind strace"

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
	install="dpkg --add-architecture armhf && apt-get update &&
	apt-get install -y --no-install-recommends$missing"
	if [ "$(id -u)" -ne 0 ]; then
		echo "missing Debian packages:$missing" >&2
		echo "run this script as root to install them, or as root:" >&2
		echo "	$install" >&2
		exit 1
	fi
	export DEBIAN_FRONTEND=noninteractive
	sh -c "$install"
fi

presets="native sanitize armhf armhf-static armhf-musl"
jobs=$(nproc)
log=$(mktemp)
trap 'rm -f "$log"' EXIT
passed=0
failed=0
skipped=0
for p in $presets; do
	echo "=== $p"
	if cmake --preset "$p" >/dev/null && cmake --build --preset "$p" --parallel "$jobs"; then
		ctest --preset "$p" --parallel "$jobs" 2>&1 | tee "$log" || true
		# What the virtual machines booted, and ran, which ctest keeps to itself on success.
		grep -E '^(vm|kernel|ssh): ' "build/$p/Testing/Temporary/LastTest.log" 2>/dev/null || true
		total=$(sed -n 's/.*tests passed, [0-9]* tests failed out of \([0-9]*\)$/\1/p' "$log")
		bad=$(sed -n 's/.*tests passed, \([0-9]*\) tests failed out of [0-9]*$/\1/p' "$log")
		skips=$(grep -c '(Skipped)$' "$log" || true)
		if [ -n "$total" ]; then
			passed=$((passed + total - bad - skips))
			failed=$((failed + bad))
			skipped=$((skipped + skips))
		else
			failed=$((failed + 1))
		fi
	else
		echo "$p: configure or build failed"
		failed=$((failed + 1))
	fi
done
if [ "${CI:-}" = true ] && [ "$skipped" -ne 0 ]; then
	echo "under CI nothing may be skipped"
	failed=$((failed + skipped))
	skipped=0
fi
echo "$passed passed, $failed failed, $skipped skipped"
[ "$failed" -eq 0 ]

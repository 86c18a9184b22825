#!/bin/sh
# Builds the tool and its host suite for one Debian architecture as debhelper
# does (build type None, that architecture's dpkg-buildflags with
# hardening=+all, Debian's cross compiler), runs the suite with qemu-user in
# front of the target's programs, and prints one line of result.
#   run.sh DEBARCH SOURCE TREE
set -eu
export LC_ALL=C
arch=$1 source=$2 tree=$3
# shellcheck source=/dev/null # lint reads it on its own
. "$(dirname "$0")/../shared/fail.sh"
says "arch $arch:"

need dpkg-architecture:dpkg-dev
triplet=$(dpkg-architecture -a"$arch" -qDEB_HOST_GNU_TYPE 2>/dev/null) ||
	fail "dpkg-architecture knows no $arch"
cpu=$(dpkg-architecture -a"$arch" -qDEB_HOST_GNU_CPU 2>/dev/null)
multiarch=$(dpkg-architecture -a"$arch" -qDEB_HOST_MULTIARCH 2>/dev/null)

set -- -DCMAKE_BUILD_TYPE=None -DCMAKE_INSTALL_PREFIX=/usr \
	"-DCMAKE_INSTALL_LIBDIR=lib/$multiarch" -DCMAKE_COMPILE_WARNING_AS_ERROR=ON
if [ "$arch" = "$(dpkg-architecture -qDEB_BUILD_ARCH)" ]; then
	cxx=g++ package=g++ emulator=native
else
	cxx=$triplet-g++ package=g++-$triplet
	# debhelper's names for the processor, and qemu's for the emulator.
	case $cpu in
	arm) processor=armv7l ;;
	mips64el) processor=mips64 ;;
	powerpc64le) processor=ppc64le ;;
	*) processor=$cpu ;;
	esac
	case $cpu in
	i686) emulator=qemu-i386 ;;
	powerpc64le) emulator=qemu-ppc64le ;;
	*) emulator=qemu-$cpu ;;
	esac
	need "$emulator:qemu-user"
	# The cross C library wins over any of Debian's own for that
	# architecture that the host's /etc/ld.so.cache may name.
	set -- "$@" -DCMAKE_SYSTEM_NAME=Linux "-DCMAKE_SYSTEM_PROCESSOR=$processor" \
		"-DCMAKE_CROSSCOMPILING_EMULATOR=$emulator;-L;/usr/$triplet;-E;LD_LIBRARY_PATH=/usr/$triplet/lib"
fi
need "$cxx:$package"

# As dpkg-buildpackage exports them, and as debhelper gives them to CMake,
# which ignores CPPFLAGS: appended to CXXFLAGS.
unset CC CXX CFLAGS CPPFLAGS CXXFLAGS LDFLAGS DEB_BUILD_OPTIONS DEB_BUILD_PROFILES
flags() {
	(cd "$source" && DEB_HOST_ARCH=$arch DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get "$1")
}
CXXFLAGS="$(flags CXXFLAGS) $(flags CPPFLAGS)"
LDFLAGS=$(flags LDFLAGS)
export CXXFLAGS LDFLAGS

mkdir -p "$tree"
log=$tree/arch.log
{
	cmake --fresh -S "$source" -B "$tree" "$@" "-DCMAKE_CXX_COMPILER=$cxx" &&
		cmake --build "$tree" --parallel
} >"$log" 2>&1 || fail "build failed:
$(tail -n 30 "$log")"

out=$(ctest --test-dir "$tree" --output-on-failure --parallel 4 2>&1) || true
summary='.*tests passed, \([0-9]*\) tests failed out of \([0-9]*\)$'
failed=$(printf '%s\n' "$out" | sed -n "s/$summary/\\1/p")
total=$(printf '%s\n' "$out" | sed -n "s/$summary/\\2/p")
[ -n "$total" ] || fail "no result from ctest:
$out"
skipped=$(printf '%s\n' "$out" | grep -c '(Skipped)$' || true)
result="$((total - failed - skipped)) passed, $failed failed"
[ "$skipped" -eq 0 ] || result="$result, $skipped skipped"
about="$cxx $($cxx -dumpfullversion), build type None, hardening=+all, $emulator"
if [ "$failed" -ne 0 ]; then
	printf '%s\n' "$out"
	fail "$result ($about)"
fi
echo "arch $arch: $result ($about)"

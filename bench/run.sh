#!/bin/sh
# One run of console_redirect, "off" and "on", beside one run of an empty
# program built with the same flags: instructions (callgrind), system calls
# (strace), peak memory, and stripped sizes. Builds what it measures.
#
# The tool runs with CAP_SYS_ADMIN dropped, so that the kernel refuses both
# requests and the machine's console is left as it is; dropping it needs root.
# Standard output is a new pseudo-terminal, so that "on" opens its terminal
# and makes the request as it would for a user.
set -eu
cd "$(dirname "$0")/.."
# shellcheck source=/dev/null # lint reads it on its own
. tests/shared/fail.sh
says bench:

drop='setpriv --bounding-set -sys_admin --inh-caps -sys_admin'
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
trap 'exit 1' HUP INT TERM

# Before anything is built: only root (CAP_SETPCAP) can take CAP_SYS_ADMIN
# out of the bounding set, and as a user setpriv may not even say so.
needs_root() {
	fail "needs root, to drop CAP_SYS_ADMIN before the tool runs, so that the kernel refuses its requests; run it as root"
}
[ "$(id -u)" -eq 0 ] || needs_root
$drop sh -c 'grep -E "^Cap(Eff|Bnd):" /proc/self/status' >"$tmp/caps" 2>/dev/null || needs_root
while read -r _ mask; do
	[ $((0x$mask >> 21 & 1)) -eq 0 ] || needs_root
done <"$tmp/caps"
need valgrind:valgrind strace:strace cmake:cmake

# A preset whose toolchain this machine lacks is left out of the size table.
presets=""
for p in native armhf armhf-static armhf-musl arm64 riscv64; do
	if cmake --preset "$p" >"$tmp/configure" 2>&1; then
		cmake --build --preset "$p" --target console_redirect empty >/dev/null
		presets="$presets $p"
	else
		say "leaving out $p, which does not configure here:"
		sed -n '/CMake Error/{n;s/^ *//;p;q;}' "$tmp/configure" >&2
	fi
done
cmake --build --preset native \
	--target console_redirect_static empty_static ptyrun >/dev/null

b=$PWD/build/native
ptyrun=$b/bench/ptyrun

# unprivileged COMMAND...: runs it on a new terminal without CAP_SYS_ADMIN;
# what it writes there goes to $tmp/out, its peak memory to $tmp/rss. With
# the address space laid out at random, that figure varies by a tenth.
unprivileged() {
	$drop setarch -R "$ptyrun" "$@" >>"$tmp/out" 2>"$tmp/rss" ||
		{ cat "$tmp/rss" "$tmp/out" >&2; exit 1; }
}

# run PROGRAM [WORD]: one measured run of each kind; its figures in $tmp/fig.
run() {
	: >"$tmp/out"
	unprivileged valgrind --tool=callgrind --callgrind-out-file=/dev/null \
		--log-file="$tmp/vg" "$@"
	unprivileged strace -f -c -U calls,name -o "$tmp/st" "$@"
	unprivileged "$@"
	# Each of the three runs of the tool must have been refused.
	if [ $# -gt 1 ] &&
	    [ "$(grep -c 'ioctl TIOCCONS: Operation not permitted' "$tmp/out")" -ne 3 ]; then
		fail "the kernel did not refuse $*:
$(tr -d '\r' <"$tmp/out")"
	fi
	ir=$(sed -n 's/.*Collected : *//p' "$tmp/vg")
	calls=$(awk '$2 == "total" { print $1 }' "$tmp/st")
	echo "$ir $calls $(cat "$tmp/rss")" >"$tmp/fig"
}

# row LABEL FIELD: a figure for the empty program, off and on, and the ratios.
row() {
	paste "$tmp/empty" "$tmp/off" "$tmp/on" | awk -v l="$1" -v f="$2" '{
		e = $f; o = $(f + 3); n = $(f + 6)
		printf "%-26s %9d %9d %9d %8.3fx %8.3fx\n", l, e, o, n, o / e, n / e
	}'
}

# The instructions follow the processor (glibc picks its string functions
# by it), the C library and the compiler; the figures are this machine's.
cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | sed -n 1p)
cxx=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$b/CMakeCache.txt")
echo "measured on: ${cpu:-$(uname -m)}, Linux $(uname -r), $(getconf GNU_LIBC_VERSION)," \
	"${cxx##*/} $("$cxx" -dumpfullversion), $(valgrind --version)"
printf '%-26s %9s %9s %9s %9s %9s\n' '' empty off on off/empty on/empty
for link in dynamic static; do
	if [ $link = dynamic ]; then
		empty=$b/bench/empty tool=$b/console_redirect
	else
		empty=$b/bench/empty_static tool=$b/bench/console_redirect_static
	fi
	run "$empty"
	mv "$tmp/fig" "$tmp/empty"
	for w in off on; do
		run "$tool" $w
		mv "$tmp/fig" "$tmp/$w"
	done
	row "instructions, $link" 1
	row "system calls, $link" 2
	row "peak memory KiB, $link" 3
done

printf '\n%-26s %9s %9s %9s\n' 'stripped bytes' empty tool tool/empty
for p in $presets; do
	strip=$(sed -n 's/^CMAKE_STRIP:FILEPATH=//p' "build/$p/CMakeCache.txt")
	"$strip" -o "$tmp/e" "build/$p/bench/empty"
	"$strip" -o "$tmp/t" "build/$p/console_redirect"
	stat -c %s "$tmp/e" "$tmp/t" | paste -s - | awk -v l="$p" '{
		printf "%-26s %9d %9d %8.3fx\n", l, $1, $2, $2 / $1
	}'
done

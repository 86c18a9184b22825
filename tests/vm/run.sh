#!/bin/sh
# Boots one of Debian's kernels with the initramfs, whose /init runs the
# scenarios and powers off, and judges the report it leaves on the serial
# line and what reached the host's ends of the serial and virtio console
# lines. What differs per architecture comes from tests/vm/CMakeLists.txt.
# usage: run.sh SUITE ARCH INITRAMFS PACKAGE FILE SERIAL QEMUPACKAGE QEMU...
# where PACKAGE is the kernel's (meta)package, FILE the kernel's file name
# (FILE-RELEASE in /boot, or FILE in /usr/lib/modules/RELEASE/), SERIAL the
# serial line's device, QEMUPACKAGE the Debian package of QEMU, and QEMU...
# qemu with its machine.
set -eu
suite=$1 arch=$2 initramfs=$3 meta=$4 file=$5 serial=$6 qemupkg=$7
shift 7
here=$(dirname "$0")
# shellcheck source=/dev/null # lint reads it on its own
. "$here/../shared/fail.sh"
says vm:

# qemu's bounds. Its CPU time follows the host's load as the clock does
# not: a boot takes 1-6 s of it, however loaded the host (January 2027), so
# 120 s means a guest that spins. The clock's bound is for a guest that
# hangs idle, far beyond a boot on 2 busy cores (up to 45 s with one tree's
# tests, 170 s with three trees' at once beside 4 busy loops), and short
# of CTest's limit, so that the log is shown.
cpu=120
limit=400

need "$1:$qemupkg" cpio:cpio

# qemu runs under timeout, which is a process group of its own that a
# signal to this test's group misses: it is ended here, on every way out.
base=${initramfs%.cpio}.$suite-$arch
qemu=""
cleanup() {
	if [ -n "$qemu" ]; then
		kill "$qemu" 2>/dev/null || true
		wait "$qemu" 2>/dev/null || true
	fi
	rm -rf "$base.d" "$base.times"
}
trap cleanup EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

# The kernel is /boot/FILE-RELEASE in the image package, or, where that
# holds none (unstable's Linux 7), /usr/lib/modules/RELEASE/FILE in the
# linux-binary package it depends on, beside linux-modules (the modules)
# and linux-base (modules.builtin). fetch.sh's folders stay while this runs.
fetched=$(sh "$here/../shared/fetch.sh" "$suite" "$arch" "$meta")
read -r pkg version dir <<END
$fetched
END
dirs=$dir
kernel=$(find "$dir/boot" -name "$file-*" 2>/dev/null | head -n 1)
if [ -n "$kernel" ]; then
	release=${kernel##*/"$file"-}
	from="/boot/${kernel##*/} of $pkg $version"
else
	parts=$(sed -n 's/^Depends: //p' "$dir/DEBIAN/control" | tr ',' '\n' |
		sed -n -E 's/^ *(linux-(binary|modules|base)-[^ ]+).*/\1/p')
	printf '%s\n' "$parts" | grep -q '^linux-binary-' ||
		fail "$pkg $version has no /boot/$file-* and depends on no linux-binary package"
	# shellcheck disable=SC2086 # one word per package
	fetched=$(sh "$here/../shared/fetch.sh" "$suite" "$arch" $parts)
	dirs=$(printf '%s\n%s\n' "$dir" "$fetched" | awk 'NR == 1 { print; next } { print $3 }')
	read -r bpkg bversion bdir <<END
$(printf '%s\n' "$fetched" | grep '^linux-binary-')
END
	kernel=$(find "$bdir/usr/lib/modules" -mindepth 2 -maxdepth 2 -name "$file" 2>/dev/null | head -n 1)
	[ -n "$kernel" ] || fail "$bpkg $bversion, the kernel package of $pkg, has no /usr/lib/modules/*/$file"
	release=$(basename "$(dirname "$kernel")")
	from="/usr/lib/modules/$release/$file of $bpkg $bversion, a dependency of $pkg"
fi

# Sets $cputime to the CPU seconds, user and system, of the children that
# ended: times must run in this shell, not in a subshell of its own.
cputime() {
	times >"$base.times"
	cputime=$(awk 'NR == 2 {
		split($1, u, "m")
		split($2, s, "m")
		printf "%d\n", u[1] * 60 + u[2] + s[1] * 60 + s[2]
	}' "$base.times")
	rm -f "$base.times"
}

# Prints the first file under the kernel packages' modules that matches
# find's tests "$@".
module() {
	printf '%s\n' "$dirs" | while read -r d; do
		find "$d" -path '*/modules/*' "$@"
	done | head -n 1
}

# The virtio console's drivers are modules in some kernels and built in in
# others; /init loads what /lib/modules holds, in the order of the names.
rm -rf "$base.d"
mkdir -p "$base.d/lib/modules"
builtin=$(module -name modules.builtin)
n=0
for m in virtio_mmio virtio_console; do
	n=$((n + 1))
	ko=$(module \( -name "$m.ko" -o -name "$m.ko.xz" \))
	if [ -n "$ko" ]; then
		cp "$ko" "$base.d/lib/modules/$n-$(basename "$ko")"
	elif [ -z "$builtin" ] || ! grep -q "/$m\.ko\$" "$builtin"; then
		fail "Linux $release ($pkg $version) has $m neither as a module nor built in"
	fi
done
# The kernel unpacks the two archives in turn.
{
	cat "$initramfs"
	(cd "$base.d" && find . | LC_ALL=C sort | cpio -o -H newc -R 0:0 --quiet)
} >"$base.cpio"
cleanup

log=$base.log hvc=$base.hvc.log
rm -f "$log" "$hvc"
start=$(date +%s)
# panic=-1 with -no-reboot makes a dying init end the machine instead of
# leaving it hung. vmserial reaches /init's environment. In the background,
# so that a signal to this script is handled at once.
cputime
used=$cputime
# At the soft CPU limit qemu gets SIGXCPU, which timeout passes on.
prlimit --cpu="$cpu:$((cpu + 10))" --core=0 timeout "$limit" "$@" -m 256 -nodefaults \
	-nic none -display none -monitor none -serial "file:$log" -no-reboot \
	-device virtio-serial-device -chardev "file,id=hvc,path=$hvc" \
	-device virtconsole,chardev=hvc \
	-kernel "$kernel" -initrd "$base.cpio" \
	-append "console=$serial panic=-1 quiet vmserial=/dev/$serial" </dev/null &
qemu=$!
status=0
wait "$qemu" || status=$?
qemu=""
cputime
# The layer's summary, which tests/all.sh shows from ctest's log as every
# line that starts with vm:, kernel:, ssh:, board: or containers: (its
# tests()); /init's kernel: line below is one too.
echo "vm: Linux $release ($suite $arch) under $1, $(($(date +%s) - start)) s," \
	"$((cputime - used)) s of CPU; kernel $from"

# qemu exits 0 after a power-off, however /init fared: the report decides.
report=$(tr -d '\r' <"$log" |
	grep -E '^(kernel: |ok |not ok |# |vminit: |serial:|hvc0:|[0-9]+ passed, [0-9]+ failed$)' || true)
printf '%s\n' "$report"
summary=$(printf '%s\n' "$report" | grep -E '^[0-9]+ passed, [0-9]+ failed$' || true)

# The kernel that ran is the one meant: uname -r, as /init reports it.
booted=$(printf '%s\n' "$report" | sed -n 's/^kernel: [^ ]* \([^ ]*\) .*/\1/p')
release_ok=0
if [ -z "$booted" ]; then
	say "/init reported no kernel release (its kernel: line)"
elif [ "$booted" != "$release" ]; then
	say "the kernel reports release $booted, not $release as its package says"
else
	release_ok=1
fi

# The console's own writes reach a line's host end exactly when /init says
# they should: the serial line when no terminal holds the console.
lines_ok=1
for line in serial:"$log" hvc0:"$hvc"; do
	name=${line%%:*}
	want=$(printf '%s\n' "$report" | sed -n "s/^$name://p")
	got=$(tr -d '\r' <"${line#*:}" 2>/dev/null | sed -n 's/^console \([0-9]*\)$/ \1/p' | tr -d '\n')
	if [ "$got" != "$want" ]; then
		say "console writes on the $name line:${got:- none}; want:${want:- none}"
		lines_ok=0
	fi
done

if [ "$status" -eq 124 ]; then
	say "no power-off within $limit s: $1 was still running, waiting for /init's" \
		"last line (N passed, N failed) and its power-off"
elif [ "$status" -gt 128 ] && [ "$(kill -l "$status")" = XCPU ]; then
	say "no power-off within $cpu s of CPU: $1, ended by its CPU limit, was still" \
		"waiting for /init's last line (N passed, N failed) and its power-off"
elif [ "$status" -ne 0 ]; then
	say "$1 exited $status"
elif [ "$lines_ok" -eq 1 ] && [ "$release_ok" -eq 1 ] &&
	! printf '%s\n' "$report" | grep -q '^not ok ' &&
	printf '%s\n' "$summary" | grep -qE '^[1-9][0-9]* passed, 0 failed$'; then
	exit 0
fi
if [ -z "$summary" ]; then
	echo "--- serial log, which has no summary" >&2
	tr -d '\r' <"$log" >&2
fi
exit 1

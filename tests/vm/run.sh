#!/bin/sh
# Boots one of Debian's kernels with the initramfs, whose /init runs the
# scenarios and powers off, and judges the report it leaves on the serial
# line and what reached the host's ends of the serial and virtio console
# lines. What differs per architecture comes from tests/vm/CMakeLists.txt.
# usage: run.sh SUITE ARCH INITRAMFS PACKAGE FILE SERIAL QEMUPACKAGE QEMU...
# where PACKAGE is the kernel's (meta)package, FILE the start of the kernel's
# name in /boot, SERIAL the serial line's device, QEMUPACKAGE the Debian
# package of QEMU, and QEMU... qemu with its machine.
set -eu
suite=$1 arch=$2 initramfs=$3 meta=$4 file=$5 serial=$6 qemupkg=$7
shift 7

# Far beyond a boot on a loaded 2-core machine (5.10's, the slowest, takes
# 16-28 s alone), and short of CTest's limit, so that the log is shown.
limit=150

need() {
	if ! command -v "$1" >/dev/null; then
		echo "vm: needs $1 (Debian package $2)" >&2
		exit 1
	fi
}
need "$1" "$qemupkg"
need cpio cpio

fetched=$(sh "$(dirname "$0")/fetch.sh" "$suite" "$arch" "$meta")
read -r pkg version dir <<END
$fetched
END
kernel=$(find "$dir/boot" -name "$file-*" | head -n 1)
if [ -z "$kernel" ]; then
	echo "vm: $pkg $version has no /boot/$file-*" >&2
	exit 1
fi

# The virtio console's drivers are modules in some kernels and built in in
# others; /init loads what /lib/modules holds, in the order of the names.
base=${initramfs%.cpio}.$suite-$arch
rm -rf "$base.d"
mkdir -p "$base.d/lib/modules"
builtin=$(find "$dir" -path '*/modules/*' -name modules.builtin | head -n 1)
n=0
for m in virtio_mmio virtio_console; do
	n=$((n + 1))
	ko=$(find "$dir" -path '*/modules/*' \( -name "$m.ko" -o -name "$m.ko.xz" \) | head -n 1)
	if [ -n "$ko" ]; then
		cp "$ko" "$base.d/lib/modules/$n-$(basename "$ko")"
	elif [ -z "$builtin" ] || ! grep -q "/$m\.ko\$" "$builtin"; then
		echo "vm: $pkg $version has $m neither as a module nor built in" >&2
		exit 1
	fi
done
# The kernel unpacks the two archives in turn.
{
	cat "$initramfs"
	(cd "$base.d" && find . | LC_ALL=C sort | cpio -o -H newc -R 0:0 --quiet)
} >"$base.cpio"
rm -rf "$base.d"

log=$base.log hvc=$base.hvc.log
rm -f "$log" "$hvc"
start=$(date +%s)
# panic=-1 with -no-reboot makes a dying init end the machine instead of
# leaving it hung. vmserial reaches /init's environment.
status=0
timeout "$limit" "$@" -m 256 -nodefaults \
	-nic none -display none -monitor none -serial "file:$log" -no-reboot \
	-device virtio-serial-device -chardev "file,id=hvc,path=$hvc" \
	-device virtconsole,chardev=hvc \
	-kernel "$kernel" -initrd "$base.cpio" \
	-append "console=$serial panic=-1 quiet vmserial=/dev/$serial" </dev/null || status=$?
echo "vm: $pkg $version ($suite $arch) under $1, $(($(date +%s) - start)) s"

# qemu exits 0 after a power-off, however /init fared: the report decides.
report=$(tr -d '\r' <"$log" |
	grep -E '^(kernel: |ok |not ok |# |vminit: |serial:|hvc0:|[0-9]+ passed, [0-9]+ failed$)' || true)
printf '%s\n' "$report"
summary=$(printf '%s\n' "$report" | grep -E '^[0-9]+ passed, [0-9]+ failed$' || true)

# The console's own writes reach a line's host end exactly when /init says
# they should: the serial line when no terminal holds the console.
lines_ok=1
for line in serial:"$log" hvc0:"$hvc"; do
	name=${line%%:*}
	want=$(printf '%s\n' "$report" | sed -n "s/^$name://p")
	got=$(tr -d '\r' <"${line#*:}" 2>/dev/null | sed -n 's/^console \([0-9]*\)$/ \1/p' | tr -d '\n')
	if [ "$got" != "$want" ]; then
		echo "vm: console writes on the $name line:${got:- none}; want:${want:- none}" >&2
		lines_ok=0
	fi
done

if [ "$status" -eq 124 ]; then
	echo "vm: no power-off within $limit s" >&2
elif [ "$status" -ne 0 ]; then
	echo "vm: $1 exited $status" >&2
elif [ "$lines_ok" -eq 1 ] && ! printf '%s\n' "$report" | grep -q '^not ok ' &&
	printf '%s\n' "$summary" | grep -qE '^[1-9][0-9]* passed, 0 failed$'; then
	exit 0
fi
if [ -z "$summary" ]; then
	echo "--- serial log, which has no summary" >&2
	tr -d '\r' <"$log" >&2
fi
exit 1

#!/bin/sh
# Boots one of Debian's kernels with the initramfs, whose /init runs the
# scenarios and powers off, and judges the report it leaves on the serial
# line: armhf kernels under qemu-system-arm, arm64 ones under
# qemu-system-aarch64, running the same 32-bit /init.
# usage: run.sh SUITE ARCH INITRAMFS
set -eu
suite=$1 arch=$2 initramfs=$3

# Far beyond a boot on a loaded 2-core machine (5.10's, the slowest, takes
# 16-28 s alone), and short of CTest's limit, so that the log is shown.
limit=150

case $arch in
armhf)
	meta=linux-image-armmp
	# The kernel is not LPAE, so everything stays below 4 GiB.
	qemu="qemu-system-arm -M virt,highmem=off"
	;;
arm64)
	meta=linux-image-arm64
	# cortex-a72 runs 32-bit code at EL0, which the compat layer needs.
	qemu="qemu-system-aarch64 -M virt -cpu cortex-a72"
	;;
*)
	echo "vm: no kernel for $arch" >&2
	exit 2
	;;
esac

fetched=$(sh "$(dirname "$0")/fetch.sh" "$suite" "$arch" "$meta")
read -r pkg version dir <<END
$fetched
END
kernel=$(find "$dir/boot" -name 'vmlinuz-*' | head -n 1)
if [ -z "$kernel" ]; then
	echo "vm: $pkg $version has no /boot/vmlinuz-*" >&2
	exit 1
fi

log=${initramfs%.cpio}.$suite-$arch.log
rm -f "$log"
start=$(date +%s)
# panic=-1 with -no-reboot makes a dying init end the machine instead of
# leaving it hung.
status=0
# shellcheck disable=SC2086 # $qemu is the command and its machine words
timeout "$limit" $qemu -m 256 -nodefaults \
	-nic none -display none -monitor none -serial "file:$log" -no-reboot \
	-kernel "$kernel" -initrd "$initramfs" \
	-append "console=ttyAMA0 panic=-1 quiet" </dev/null || status=$?
echo "vm: $pkg $version ($suite $arch) under ${qemu%% *}, $(($(date +%s) - start)) s"

# qemu exits 0 after a power-off, however /init fared: the report decides.
report=$(tr -d '\r' <"$log" |
	grep -E '^(kernel: |ok |not ok |# |vminit: |serial:|[0-9]+ passed, [0-9]+ failed$)' || true)
printf '%s\n' "$report"
summary=$(printf '%s\n' "$report" | grep -E '^[0-9]+ passed, [0-9]+ failed$' || true)

# The console's own writes reach the serial line exactly when no terminal
# holds the console.
want=$(printf '%s\n' "$report" | sed -n 's/^serial://p')
got=$(tr -d '\r' <"$log" | sed -n 's/^console \([0-9]*\)$/ \1/p' | tr -d '\n')
serial_ok=1
if [ "$got" != "$want" ]; then
	echo "vm: console writes on the serial line:${got:- none}; want:${want:- none}" >&2
	serial_ok=0
fi

if [ "$status" -eq 124 ]; then
	echo "vm: no power-off within $limit s" >&2
elif [ "$status" -ne 0 ]; then
	echo "vm: ${qemu%% *} exited $status" >&2
elif [ "$serial_ok" -eq 1 ] && ! printf '%s\n' "$report" | grep -q '^not ok ' &&
	printf '%s\n' "$summary" | grep -qE '^[1-9][0-9]* passed, 0 failed$'; then
	exit 0
fi
if [ -z "$summary" ]; then
	echo "--- serial log, which has no summary" >&2
	tr -d '\r' <"$log" >&2
fi
exit 1

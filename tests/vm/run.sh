#!/bin/sh
# Boots Debian's armhf kernel under qemu-system-arm with the initramfs, whose
# /init runs the scenarios and powers off, and judges the report it leaves
# on the serial line.
# usage: run.sh CACHEDIR INITRAMFS
set -eu
cache=$1 initramfs=$2

# The package's name changes with every kernel update: resolve it each time.
pkg=$(apt-cache depends linux-image-armmp:armhf 2>/dev/null |
	sed -n 's/^ *Depends: \(linux-image-[^ ]*\)$/\1/p' | head -n 1)
if [ -z "$pkg" ]; then
	echo "vm: apt knows no armhf kernel: run vm/setup.sh as root" >&2
	exit 1
fi
version=$(apt-cache show --no-all-versions "$pkg" | sed -n 's/^Version: //p')
name=${pkg%:armhf}
kernel=$cache/vmlinuz-${name#linux-image-}_$version
if [ ! -f "$kernel" ]; then
	echo "vm: fetching $pkg $version"
	rm -rf "$cache"
	mkdir -p "$cache/deb"
	(cd "$cache/deb" && apt-get -q download "$pkg=$version")
	dpkg-deb --fsys-tarfile "$cache"/deb/*.deb |
		tar -xO --wildcards './boot/vmlinuz-*' >"$kernel.tmp"
	mv "$kernel.tmp" "$kernel"
	rm -rf "$cache/deb"
fi

log=$initramfs.log
rm -f "$log"
start=$(date +%s)
# The kernel is not LPAE, so everything stays below 4 GiB; panic=-1 with
# -no-reboot makes a dying init end the machine instead of leaving it hung.
status=0
timeout 120 qemu-system-arm -M virt,highmem=off -m 256 -nodefaults \
	-nic none -display none -monitor none -serial "file:$log" -no-reboot \
	-kernel "$kernel" -initrd "$initramfs" \
	-append "console=ttyAMA0 panic=-1 quiet" </dev/null || status=$?
echo "vm: $pkg $version, $(($(date +%s) - start)) s"

# qemu exits 0 after a power-off, however /init fared: the report decides.
report=$(tr -d '\r' <"$log" | grep -E '^(ok |not ok |# |vminit: |[0-9]+ passed, [0-9]+ failed$)' || true)
printf '%s\n' "$report"
summary=$(printf '%s\n' "$report" | grep -E '^[0-9]+ passed, [0-9]+ failed$' || true)
if [ "$status" -eq 124 ]; then
	echo "vm: no power-off within 120 s" >&2
elif [ "$status" -ne 0 ]; then
	echo "vm: qemu-system-arm exited $status" >&2
elif ! printf '%s\n' "$report" | grep -q '^not ok ' &&
	printf '%s\n' "$summary" | grep -qE '^[1-9][0-9]* passed, 0 failed$'; then
	exit 0
fi
if [ -z "$summary" ]; then
	echo "--- serial log, which has no summary" >&2
	tr -d '\r' <"$log" >&2
fi
exit 1

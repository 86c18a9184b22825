#!/bin/sh
# Packs a directory as an initramfs for the test VMs, owned by root, with
# the /dev/console node that no one but root could make in the directory.
# usage: cpio.sh ROOT OUT
set -eu
root=$1 out=$2

# shellcheck source=/dev/null # lint reads it on its own
. "$(dirname "$0")/../shared/fail.sh"
says cpio.sh:
need cpio:cpio

trap 'rm -f "$out.tmp"' EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

# One cpio newc entry without data: name, mode, device major and minor.
entry() {
	printf '070701%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%s\0' \
		0 "$2" 0 0 1 0 0 0 0 "$3" "$4" $((${#1} + 1)) 0 "$1"
	pad=$(((4 - (110 + ${#1} + 1) % 4) % 4))
	while [ "$pad" -gt 0 ]; do
		printf '\0'
		pad=$((pad - 1))
	done
}

# The kernel opens /dev/console for init before init can mount anything,
# and cpio archives only nodes that exist, so the node comes in a first
# archive made here, and the kernel unpacks the two in turn.
{
	entry dev 040755 0 0
	entry dev/console 020600 5 1
	entry 'TRAILER!!!' 0 0 0
	(cd "$root" && find . | LC_ALL=C sort | cpio -o -H newc -R 0:0 --quiet)
} >"$out.tmp"
mv "$out.tmp" "$out"

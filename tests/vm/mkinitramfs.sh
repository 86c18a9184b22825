#!/bin/sh
# Makes the test VM's initramfs: /init, the tool, and for a dynamic tool the
# loader and libraries it needs, in /lib where the loader looks for them.
# usage: mkinitramfs.sh OUT INIT TOOL [LIBRARY...]
set -eu
out=$1 init=$2 tool=$3
shift 3

root=$out.d
trap 'rm -rf "$root"' EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM
rm -rf "$root"
mkdir -p "$root/bin" "$root/proc" "$root/tmp"
cp "$init" "$root/init"
cp "$tool" "$root/bin/console_redirect"
for lib; do
	mkdir -p "$root/lib"
	cp -L "$lib" "$root/lib/"
done

sh "$(dirname "$0")/cpio.sh" "$root" "$out"

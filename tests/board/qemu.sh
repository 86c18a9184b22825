#!/bin/sh
# Runs the emulated board on the image in IMAGE: the boot that image.sh saves
# and each road that resumes it, which must be the very same machine for the
# saved state to load. Its serial line goes to the file SERIAL, the VM's ssh
# port to 127.0.0.1:PORT, and DRIVE is added to the disk's options
# (snapshot=on, so that a road's writes are dropped). Whatever follows is
# passed to qemu.
# usage: qemu.sh IMAGE SERIAL PORT DRIVE [QEMU-OPTION...]
set -eu
image=$1 serial=$2 port=$3 drive=$4
shift 4
exec qemu-system-arm -M virt,highmem=off -smp 2 -m 512 -nodefaults \
	-display none -serial "file:$serial" -no-reboot \
	-kernel "$image/vmlinuz" -initrd "$image/initrd.img" \
	-append "console=ttyAMA0 root=/dev/vda rw fsck.mode=skip panic=-1 board.key=$(cut -d ' ' -f 2 "$image/id.pub")" \
	-drive "file=$image/root.img,format=raw,if=none,id=d,$drive" \
	-device virtio-blk-device,drive=d \
	-netdev "user,id=n,restrict=on,hostfwd=tcp:127.0.0.1:$port-:22" \
	-device virtio-net-pci,netdev=n,romfile= "$@"

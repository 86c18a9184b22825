#!/bin/sh
# Makes the ssh test VM's initramfs from unpacked Debian armhf packages, with
# a dpkg database that says what it holds, the kernel's network modules,
# /init, and root's account with the run's public key.
# usage: mkimage.sh OUT INIT AUTHORIZED_KEYS KERNELDIR <PACKAGES
# where each line of PACKAGES is "PACKAGE VERSION DIR", as fetch.sh prints.
set -eu
out=$1 init=$2 keys=$3 kernel=$4

root=$(cd "$(dirname "$out")" && pwd)/$(basename "$out").d
rm -rf "$root"
mkdir -p "$root/lib/modules" "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" \
	"$root/var/log" "$root/etc/dropbear" "$root/root/.ssh" "$root/proc" "$root/sys" \
	"$root/tmp"
: >"$root/var/lib/dpkg/status"
# Only documentation is left out, and the lists say so. No pipes: a file
# that cannot be read must stop the build. The database holds each package's
# own control stanza, under the names dpkg gives its files.
while read -r pkg version dir; do
	files=$root.files tar=$root.tar
	(cd "$dir" && find . \( -path ./DEBIAN -o -path ./usr/share/doc -o -path ./usr/share/man \
		-o -path ./usr/share/info -o -path ./usr/share/locale \) -prune -o -print >"$files")
	tar -cf "$tar" -C "$dir" --no-recursion -T "$files"
	tar -xf "$tar" -C "$root"
	info=$root/var/lib/dpkg/info/$pkg
	if grep -qx 'Multi-Arch: same' "$dir/DEBIAN/control"; then
		info=$info:armhf
	fi
	LC_ALL=C sort "$files" | sed 's/^\.//; s/^$/\/./' >"$info.list"
	[ ! -f "$dir/DEBIAN/md5sums" ] || cp "$dir/DEBIAN/md5sums" "$info.md5sums"
	rm "$files" "$tar"
	grep -qx "Version: $version" "$dir/DEBIAN/control" ||
		{ echo "mkimage: $dir is not $pkg $version" >&2; exit 1; }
	awk '{ print } /^Package: / { print "Status: install ok installed" } END { print "" }' \
		"$dir/DEBIAN/control" >>"$root/var/lib/dpkg/status"
done

for m in failover net_failover virtio_net virtio_pci_modern_dev virtio_pci_legacy_dev virtio_pci; do
	find "$kernel/lib/modules" -name "$m.ko" -exec cp {} "$root/lib/modules/" \;
	[ -f "$root/lib/modules/$m.ko" ] || { echo "mkimage: no $m.ko in $kernel" >&2; exit 1; }
done

cp "$init" "$root/init"
echo 'root:x:0:0:root:/root:/bin/sh' >"$root/etc/passwd"
echo 'root:x:0:' >"$root/etc/group"
cp "$keys" "$root/root/.ssh/authorized_keys"
# dropbear refuses keys that others could have changed.
chmod 755 "$root" "$root/root"
chmod 700 "$root/root/.ssh"
chmod 600 "$root/root/.ssh/authorized_keys"

sh "$(dirname "$0")/../vm/cpio.sh" "$root" "$out"
rm -rf "$root"

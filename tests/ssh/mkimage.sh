#!/bin/sh
# Makes the ssh test VM's initramfs from unpacked Debian armhf packages, with
# a dpkg database that says what it holds, the kernel's network modules,
# /init, and two accounts that take the run's public key: root, and user,
# who may use sudo.
# usage: mkimage.sh OUT INIT AUTHORIZED_KEYS KERNELDIR <PACKAGES
# where each line of PACKAGES is "PACKAGE VERSION DIR", as fetch.sh prints.
set -eu
out=$1 init=$2 keys=$3 kernel=$4
# shellcheck source=/dev/null # lint reads it on its own
. "$(dirname "$0")/../shared/fail.sh"
says mkimage:

root=$(cd "$(dirname "$out")" && pwd)/$(basename "$out").d
rm -rf "$root"
mkdir -p "$root/lib/modules" "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" \
	"$root/var/log" "$root/etc/dropbear" "$root/root/.ssh" "$root/home/user/.ssh" \
	"$root/proc" "$root/sys" "$root/tmp" "$root/run"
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
	grep -qx "Version: $version" "$dir/DEBIAN/control" || fail "$dir is not $pkg $version"
	awk '{ print } /^Package: / { print "Status: install ok installed" } END { print "" }' \
		"$dir/DEBIAN/control" >>"$root/var/lib/dpkg/status"
done

for m in failover net_failover virtio_net virtio_pci_modern_dev virtio_pci_legacy_dev virtio_pci; do
	find "$kernel/lib/modules" -name "$m.ko" -exec cp {} "$root/lib/modules/" \;
	[ -f "$root/lib/modules/$m.ko" ] || fail "no $m.ko in $kernel"
done

cp "$init" "$root/init"
printf '%s\n' 'root:x:0:0:root:/root:/bin/sh' 'user:x:1000:1000:user:/home/user:/bin/sh' \
	>"$root/etc/passwd"
printf '%s\n' 'root:x:0:' 'tty:x:5:' 'sudo:x:27:user' 'shadow:x:42:' 'user:x:1000:' \
	>"$root/etc/group"
# No passwords: dropbear takes "*" for an account that logs in by key alone.
printf '%s\n' 'root:*:19000:0:99999:7:::' 'user:*:19000:0:99999:7:::' >"$root/etc/shadow"
chmod 640 "$root/etc/shadow"
for home in root home/user; do
	cp "$keys" "$root/$home/.ssh/authorized_keys"
	# dropbear refuses keys that others could have changed.
	chmod 755 "$root/$home"
	chmod 700 "$root/$home/.ssh"
	chmod 600 "$root/$home/.ssh/authorized_keys"
done
chmod 755 "$root"
chmod 1777 "$root/tmp"

# What the maintainer scripts of sudo and libpam-runtime do. /etc/sudoers
# stays as Debian ships it, with "Defaults use_pty".
chmod 4755 "$root/usr/bin/sudo"
chmod 440 "$root/etc/sudoers"
# pam-auth-update fills Debian's templates from the one profile enabled by
# default, unix; this writes what it writes. PAM reads all five: sudo's
# service includes three, and the fallback service "other" the rest.
for f in common-auth common-account common-password common-session common-session-noninteractive; do
	# shellcheck disable=SC2016 # the templates' own placeholders
	sed -e 's/^\$auth_primary$/auth	[success=1 default=ignore]	pam_unix.so nullok/' \
		-e 's/^\$account_primary$/account	[success=1 new_authtok_reqd=done default=ignore]	pam_unix.so /' \
		-e 's/^\$password_primary$/password	[success=1 default=ignore]	pam_unix.so obscure yescrypt/' \
		-e 's/^\$session\(_nonint\)\{0,1\}_primary$/session	[default=1]			pam_permit.so/' \
		-e 's/^\$session\(_nonint\)\{0,1\}_additional$/session	required	pam_unix.so /' \
		-e '/^\$[a-z_]*$/d' "$root/usr/share/pam/$f" >"$root/etc/pam.d/$f"
done
# The name /init gives the host, which sudo looks up.
echo ssh-road >"$root/etc/hostname"
printf '127.0.0.1\tlocalhost\n127.0.1.1\tssh-road\n' >"$root/etc/hosts"
printf '%s\n' 'passwd: files' 'group: files' 'shadow: files' 'hosts: files' >"$root/etc/nsswitch.conf"
# The session has no password to type, so sudo must not ask for one. This
# rule changes no default: the package's file is the only one that turns
# use_pty off.
echo 'user ALL=(ALL:ALL) NOPASSWD: ALL' >"$root/etc/sudoers.d/ssh-road"
chmod 440 "$root/etc/sudoers.d/ssh-road"

sh "$(dirname "$0")/../vm/cpio.sh" "$root" "$out"
rm -rf "$root"

#!/bin/sh
# How the clean-chroot tests run here, in one word. unshare: sbuild,
# mmdebstrap and autopkgtest-virt-unshare map the chroot's users onto a
# subordinate id range of the caller's, root or not. root: where no user
# namespace can be made but the caller is root, a plain chroot in a mount
# namespace of its own, which takes CAP_SYS_ADMIN. A process in a chroot can
# never make a user namespace: the kernel refuses CLONE_NEWUSER when the
# caller's root is not its mount namespace's. Root in a container may have
# neither. Neither: exit 77, which the tests report as skipped.
set -eu
user=$(id -un)

# A plain chroot's mounts take CAP_SYS_ADMIN, capability 21.
plain_chroot() {
	effective=$(sed -n 's/^CapEff:[[:space:]]*//p' /proc/self/status)
	[ "$(id -u)" -eq 0 ] && [ $((0x$effective >> 21 & 1)) -eq 1 ]
}

if unshare --user --map-root-user true 2>/dev/null; then
	for f in subuid subgid; do
		grep -Eq "^($user|$(id -u)):[0-9]+:[0-9]+$" "/etc/$f" 2>/dev/null || {
			if plain_chroot; then
				echo root
				exit 0
			fi
			# The first free range, so that it overlaps no one's.
			range=$(sh "$(dirname "$0")/../subids.sh" /etc/subuid /etc/subgid) || range=FROM-TO
			echo "needs a subordinate id range for $user in /etc/$f" \
				"(as root: usermod --add-subuids $range --add-subgids $range $user)" >&2
			exit 1
		}
	done
	command -v newuidmap >/dev/null || {
		echo "needs newuidmap (Debian package uidmap)" >&2
		exit 1
	}
	echo unshare
elif plain_chroot; then
	echo root
elif [ "$(id -u)" -eq 0 ]; then
	echo "needs a user namespace, or CAP_SYS_ADMIN to mount /proc and /dev in a plain chroot;" \
		"this root has neither, as in a container" >&2
	exit 77
else
	echo "needs a user namespace, which a process in a chroot cannot make;" \
		"run as root or outside the chroot" >&2
	exit 77
fi

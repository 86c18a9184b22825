#!/bin/sh
# How the clean-chroot tests run here, in one word. unshare: sbuild,
# mmdebstrap and autopkgtest-virt-unshare map the chroot's users onto a
# subordinate id range of the caller's, root or not. root: where no user
# namespace can be made but the caller is root, a plain chroot in a mount
# namespace of its own. A process in a chroot can never make a user
# namespace: the kernel refuses CLONE_NEWUSER when the caller's root is not
# its mount namespace's. Neither: exit 77, which the tests report as skipped.
set -eu
user=$(id -un)
if unshare --user --map-root-user true 2>/dev/null; then
	for f in subuid subgid; do
		grep -Eq "^($user|$(id -u)):[0-9]+:[0-9]+$" "/etc/$f" 2>/dev/null || {
			[ "$(id -u)" -eq 0 ] && echo root && exit 0
			echo "needs a subordinate id range for $user in /etc/$f" \
				"(usermod --add-subuids 100000-165535 --add-subgids 100000-165535 $user)" >&2
			exit 1
		}
	done
	command -v newuidmap >/dev/null || {
		echo "needs newuidmap (Debian package uidmap)" >&2
		exit 1
	}
	echo unshare
elif [ "$(id -u)" -eq 0 ]; then
	echo root
else
	echo "needs a user namespace, which a process in a chroot cannot make;" \
		"run as root or outside the chroot" >&2
	exit 77
fi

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
# shellcheck source=/dev/null # lint reads it on its own
. "$(dirname "$0")/../shared/fail.sh"
user=$(id -un)

# A plain chroot's mounts take CAP_SYS_ADMIN, as a mount namespace does: the
# kernel is asked, not /proc, which a chroot may lack.
plain_chroot() {
	[ "$(id -u)" -eq 0 ] && unshare --mount true 2>/dev/null
}

# What sbuild's unshare mode does first in the chroot, and a container's
# engine may forbid: where /proc has parts masked, as Podman and Docker
# mask them, the kernel refuses a new /proc in a user namespace.
# The mount is made in a namespace of its own, so rmdir, not rm -r, removes
# the folder: it would refuse one that held the mount.
proc_mount() {
	dir=$(mktemp -d)
	rc=0
	unshare --user --map-root-user --mount --pid --fork mount -t proc proc "$dir" 2>"$dir/err" || rc=$?
	why=$(head -n 1 "$dir/err")
	scratch
	return "$rc"
}
dir=''
scratch() {
	[ -z "$dir" ] || { rm -f "$dir/err"; rmdir "$dir"; }
	dir=''
}
trap scratch EXIT
trap 'exit 1' HUP INT TERM

need mount:mount
if unshare --user --map-root-user true 2>/dev/null; then
	if ! proc_mount; then
		if plain_chroot; then
			echo root
			exit 0
		fi
		skip "needs /proc mounted in a user namespace, for sbuild's unshare mode, which is" \
			"refused here ($why), as in a container whose /proc has parts masked"
	fi
	for f in subuid subgid; do
		grep -Eq "^($user|$(id -u)):[0-9]+:[0-9]+$" "/etc/$f" 2>/dev/null || {
			if plain_chroot; then
				echo root
				exit 0
			fi
			# The first free range, so that it overlaps no one's.
			range=$(sh "$(dirname "$0")/../shared/subids.sh" /etc/subuid /etc/subgid) || range=FROM-TO
			fail "needs a subordinate id range for $user in /etc/$f" \
				"(as root: usermod --add-subuids $range --add-subgids $range $user)"
		}
	done
	need newuidmap:uidmap
	echo unshare
elif plain_chroot; then
	echo root
elif [ "$(id -u)" -eq 0 ]; then
	skip "needs a user namespace, or CAP_SYS_ADMIN to mount /proc and /dev in a plain chroot;" \
		"this root has neither, as in a container"
else
	skip "needs a user namespace, which a process in a chroot cannot make;" \
		"run as root or outside the chroot"
fi

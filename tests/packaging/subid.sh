#!/bin/sh
# sbuild, mmdebstrap and autopkgtest-virt-unshare map the chroot's users onto
# a subordinate id range of the caller's.
set -eu
user=$(id -un)
for f in subuid subgid; do
	if ! grep -Eq "^($user|$(id -u)):[0-9]+:[0-9]+$" "/etc/$f"; then
		echo "needs a subordinate id range for $user in /etc/$f" \
			"(usermod --add-subuids 100000-165535 --add-subgids 100000-165535 $user)" >&2
		exit 1
	fi
done
command -v newuidmap >/dev/null || {
	echo "needs newuidmap (Debian package uidmap)" >&2
	exit 1
}

#!/bin/sh
# Lets apt fetch Debian's armhf kernel, which the VM test layer boots.
# Needs root; tests/all.sh calls it when it runs as root.
set -eu

if ! dpkg --print-foreign-architectures | grep -qx armhf; then
	dpkg --add-architecture armhf
	apt-get update
elif ! apt-cache show linux-image-armmp:armhf >/dev/null 2>&1 ||
	[ -z "$(find /var/lib/apt/lists -name '*binary-armhf_Packages*' -mtime -1)" ]; then
	# The mirror keeps only the current kernel package, so lists older
	# than a day may name one that no longer downloads.
	apt-get update
fi

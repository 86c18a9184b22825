#!/bin/sh
# Prints the machine's Debian 12 sources as one-line "deb URI SUITE
# COMPONENT" entries, for mmdebstrap: apt has read them, in either format,
# into its index targets.
set -eu
# shellcheck disable=SC2016 # apt's own placeholders
sources=$(apt-get indextargets --format '$(REPO_URI) $(RELEASE) $(COMPONENT)' \
	'Created-By: Packages' |
	awk '$2 ~ /^bookworm(-updates|-security)?$/ && !seen[$0]++ { print "deb " $0 }')
if [ -z "$sources" ]; then
	echo "sources: the machine's apt sources name no bookworm mirror" >&2
	exit 1
fi
printf '%s\n' "$sources"

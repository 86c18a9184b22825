#!/bin/sh
# Prints START-END, the first range of 65536 subordinate ids above every
# entry of the given files (/etc/subuid and /etc/subgid), and not below
# 100000, where Debian's useradd starts. Taking it leaves every range that
# users and their containers hold alone, whatever order they were given in.
#   subids.sh FILE...
set -eu
for f; do
	[ ! -e "$f" ] || cat -- "$f"
done | awk -F: '
	NF == 3 && $2 ~ /^[0-9]+$/ && $3 ~ /^[0-9]+$/ && $2 + $3 > top { top = $2 + $3 }
	END {
		if (top < 100000)
			top = 100000
		if (top + 65536 > 4294967295) {
			print "subids.sh: no room for 65536 ids above " top > "/dev/stderr"
			exit 1
		}
		printf "%d-%d\n", top, top + 65535
	}'

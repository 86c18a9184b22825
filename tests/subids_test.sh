#!/bin/sh
# subids.sh against small /etc/subuid and /etc/subgid: the range it gives
# must overlap no entry of either file, as on a machine where useradd gave
# the first user 100000-165535 before root needed a range.
# usage: subids_test.sh SUBIDS WORK
set -eu
subids=$1 work=$2
rm -rf "$work"
mkdir -p "$work"
failed=0 n=0

# check WHAT SUBUID SUBGID WANT: the files' lines are separated by "|", an
# empty one is a missing file; WANT is the range, or "fails".
check() {
	n=$((n + 1))
	rm -f "$work/subuid" "$work/subgid"
	[ -z "$2" ] || printf '%s\n' "$2" | tr '|' '\n' >"$work/subuid"
	[ -z "$3" ] || printf '%s\n' "$3" | tr '|' '\n' >"$work/subgid"
	got=$(sh "$subids" "$work/subuid" "$work/subgid" 2>"$work/err") || {
		got=fails
		[ -s "$work/err" ] || got="fails silently"
	}
	if [ "$got" = "$4" ]; then
		echo "ok $n - $1: $got"
	else
		echo "not ok $n - $1: got '$got', want '$4'"
		failed=1
	fi
}

check "no files" "" "" 100000-165535
check "a user made first" "newbie:100000:65536" "newbie:100000:65536" 165536-231071
check "subgid reaches higher" "newbie:100000:65536" \
	"newbie:100000:65536|lp:300000:1000" 301000-366535
check "above a gap, not in it" "b:231072:65536|a:100000:65536" "" 296608-362143
check "owner by number, a range below 100000" "1000:10000:100" "" 100000-165535
check "no room left" "x:4294900000:65536" "" fails
exit "$failed"

#!/bin/sh
# Runs the host harness as root in a Docker or Podman container has it:
# without CAP_SYS_ADMIN in the bounding and inheritable sets. Not root, the
# root of a user namespace of its own stands in for the container's. There
# every group must pass, the guard must skip and say that it has nothing to
# guard, and a /dev/console case may skip only saying what it needs.
# usage: no_sys_admin.sh HARNESS LIBC TOOL SEAM [EMULATOR...]
set -eu
export LC_ALL=C
harness=$1 libc=$2
shift 2

# shellcheck source=/dev/null # lint reads it on its own
. "$(dirname "$0")/../shared/fail.sh"
need setpriv:util-linux unshare:util-linux

# setpriv asks the kernel, not /proc, which a build chroot may lack.
drop='setpriv --bounding-set -sys_admin --inh-caps -sys_admin'
bounding=$(setpriv --dump | sed -n 's/^Capability bounding set: //p')
# shellcheck disable=SC2086 # $drop is words
if ! printf ',%s,\n' "$bounding" | grep -q ',sys_admin,'; then
	enter='env'
elif [ "$(id -u)" -eq 0 ] && $drop true 2>/dev/null; then
	enter=$drop
elif unshare --user --map-root-user $drop true 2>/dev/null; then
	enter="unshare --user --map-root-user $drop"
else
	echo "needs root, or a user namespace (which a process in a chroot cannot make)," \
		"to take CAP_SYS_ADMIN out of the bounding set"
	exit 77
fi
echo "# as $(id -un), through: $enter"

failed=0
while read -r want options; do
	rc=0
	# shellcheck disable=SC2086 # the options and the way in are words
	out=$($enter "$harness" --libc "$libc" $options "$@" 2>&1) || rc=$?
	case $want.$rc in
	pass.0 | either.0)
		echo "ok - $options" ;;
	either.77)
		if [ -n "$out" ]; then
			echo "ok - $options skips: $out"
		else
			echo "FAIL - $options: exit 77, saying nothing of what it needs"
			failed=1
		fi ;;
	skip.77)
		# Not root and without the capability, as a chroot's build user
		# may be, the guard has nothing to guard for that reason first.
		if printf '%s\n' "$out" | grep -Eq 'not in the bounding set|^not privileged: nothing to guard$' &&
		    ! printf '%s\n' "$out" | grep -q '^ok '; then
			echo "ok - $options skips: $out"
		else
			printf 'FAIL - %s: exit 77, but not for want of CAP_SYS_ADMIN:\n%s\n' "$options" "$out"
			failed=1
		fi ;;
	*)
		printf 'FAIL - %s: exit %s, want %s:\n%s\n' "$options" "$rc" "$want" "$out"
		failed=1 ;;
	esac
done <<EOF
pass words
pass streams
pass request
either --console null streams
either --console pty streams
either --console missing streams
skip --without-setpcap words
EOF
exit "$failed"

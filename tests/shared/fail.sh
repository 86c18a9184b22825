#!/bin/sh
# How the suite's plain scripts, those that print no TAP, stop and say why,
# sourced by each: on standard error, each message after the script's own
# word (says WORD, such as vm: or board:); without one, a failure starts
# with FAIL: and any other message with nothing. fail exits 1, skip 77,
# which ctest counts as skipped (SKIP_RETURN_CODE). debian/tests keeps its
# own, as it ships without tests/.

speaker=''

# says WORD: the word this script's messages start with.
says() {
	speaker=$1
}

say() {
	echo "${speaker:+$speaker }$*" >&2
}

fail() {
	echo "${speaker:-FAIL:} $*" >&2
	exit 1
}

skip() {
	say "$@"
	exit 77
}

# need COMMAND:PACKAGE...: fails at the first COMMAND not on PATH, naming
# the Debian package that has it.
need() {
	for needed; do
		command -v "${needed%:*}" >/dev/null || fail "needs ${needed%:*} (Debian package ${needed#*:})"
	done
}

# log_errors LOG LINES: what LOG says of why it failed: the lines where
# apt, dpkg, mmdebstrap or a compiler name the cause, which stand above the
# end where they only sum up (dpkg's "Errors were encountered while
# processing"), and then the last LINES lines.
log_errors() {
	log_error_lines=$(grep -E '(^|[[:space:]])E: |dpkg:.*error|[Ee]rror:|No space left on device' "$1" |
		head -n 20)
	[ -z "$log_error_lines" ] || printf '%s\n%s\n' "--- the error lines of $1:" "$log_error_lines"
	echo "--- the last $2 lines of $1:"
	tail -n "$2" "$1"
}

# usage: the usage lines of the script's header, "#   NAME ARGS", and exit 2.
usage() {
	{
		echo usage:
		sed -n -e "s/^#   \\(${0##*/}\\)\$/  \\1/p" -e "s/^#   \\(${0##*/} .*\\)/  \\1/p" "$0"
	} >&2
	exit 2
}

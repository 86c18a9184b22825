#!/bin/sh
# Checks what cmake --install delivers, as a user meets it.
#   check.sh install BUILD STAGE   (with prefix /usr, so the sudoers file is in)
#   check.sh manual STAGE
#   check.sh completion STAGE
#   check.sh stripped BUILD STAGE READELF   (what a board user copies)
set -eu
export LC_ALL=C
# shellcheck source=/dev/null # lint reads it on its own
. "$(dirname "$0")/../shared/fail.sh"

installed() {
	rm -rf "$2"
	DESTDIR=$2 cmake --install "$1" --prefix /usr >/dev/null
	want='etc/sudoers.d/console-redirect
usr/sbin/console_redirect
usr/share/bash-completion/completions/console_redirect
usr/share/man/man8/console_redirect.8'
	got=$(find "$2" ! -type d -printf '%P\n' | sort)
	[ "$got" = "$want" ] || fail "installed:
$got
instead of:
$want"
	[ -x "$2/usr/sbin/console_redirect" ] || fail "console_redirect is not executable"
	sudoers=$2/etc/sudoers.d/console-redirect
	mode=$(stat -c %a "$sudoers")
	# sudo ignores a sudoers file that others may write; Debian and lintian want 0440.
	[ "$mode" = 440 ] || fail "$sudoers has mode $mode, not 440"
	visudo=$(PATH=$PATH:/usr/sbin:/sbin command -v visudo) ||
		fail "needs visudo (Debian package sudo)"
	out=$("$visudo" -c -f "$sudoers" 2>&1) || fail "visudo -c rejects $sudoers: $out"
	grep -qx 'Defaults!/usr/sbin/console_redirect !use_pty' "$sudoers" ||
		fail "$sudoers does not turn off use_pty for /usr/sbin/console_redirect"
}

# Both renderers, groff through man-db and mandoc (the viewer on many small
# systems), must show the table of messages, and every page it refers to must
# exist.
manual() {
	page=$1/usr/share/man/man8/console_redirect.8
	need mandoc:mandoc man:man-db col:bsdextrautils
	if ! lint=$(mandoc -Tlint -Wwarning "$page" 2>&1) || [ -n "$lint" ]; then
		fail "mandoc warns: $lint"
	fi
	groff=$(MANWIDTH=80 man --warnings -l "$page" 2>"$1.warnings") ||
		fail "man failed: $(cat "$1.warnings")"
	[ ! -s "$1.warnings" ] || fail "man warns: $(cat "$1.warnings")"
	mandoc=$(mandoc -Tascii -O width=80 "$page" | col -bx)
	for m in 'Success' 'No error information' 'Operation not permitted' \
	    'Device or resource busy' 'Resource busy' 'Bad file descriptor' \
	    'Invalid argument'; do
		for out in "$groff" "$mandoc"; do
			printf '%s\n' "$out" | grep -Eq "^ +$m {2,}[^ ]" ||
				fail "the table of messages has no row for: $m"
		done
	done
	sed -n '/^\.Sh SEE ALSO/,/^\.Sh/s/^\.Xr \([^ ]*\) \([0-9]\).*/\2 \1/p' "$page" |
	while read -r section name; do
		man -w "$section" "$name" >/dev/null 2>&1 ||
			fail "SEE ALSO names $name($section), which is no installed page"
	done
}

# The file the README has a board user copy: cmake --install --strip into a
# directory of their own, with nothing left of the symbols or debug info.
stripped() {
	rm -rf "$2"
	cmake --install "$1" --strip --prefix "$2" >/dev/null
	file=$2/sbin/console_redirect
	[ -x "$file" ] || fail "cmake --install --strip left no $file"
	sections=$("$3" -SW "$file") || fail "$3 cannot read $file"
	leftover=$(printf '%s\n' "$sections" | grep -oE ' \.(symtab|strtab|debug_[a-z_]+) ' | tr -d ' ' | tr '\n' ' ')
	[ -z "$leftover" ] || fail "$file is not stripped: it has $leftover"
	echo "$file: $(stat -c %s "$file") bytes"
}

completion() {
	bash -s "$1/usr/share/bash-completion/completions/console_redirect" <<'EOF'
. "$1"
spec=$(complete -p console_redirect) || exit 1
fn=${spec#*-F }
fn=${fn%% *}
offers() {
	want=$1
	shift
	COMP_WORDS=("$@")
	COMP_CWORD=$(($# - 1))
	COMPREPLY=()
	"$fn" "$1" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
	[ "${COMPREPLY[*]}" = "$want" ] && return
	echo "FAIL: completing '$*' offers '${COMPREPLY[*]}' instead of '$want'" >&2
	exit 1
}
offers 'on off'	console_redirect ''
offers 'on off'	console_redirect o
offers 'off'	console_redirect of
offers ''	console_redirect on ''
EOF
}

case ${1-} in
# install is a command too: its check has a name of its own.
install) shift; installed "$@" ;;
manual | completion | stripped) "$@" ;;
*) usage ;;
esac

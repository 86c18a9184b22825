#!/bin/sh
# Checks what cmake --install and cpack deliver, as a user meets it.
#   check.sh install BUILD STAGE
#   check.sh manual STAGE
#   check.sh completion STAGE
#   check.sh deb BUILD WORK BINARY 'Field: value'...
set -eu
export LC_ALL=C

fail() {
	echo "FAIL: $*" >&2
	exit 1
}

install() {
	rm -rf "$2"
	DESTDIR=$2 cmake --install "$1" --prefix /usr >/dev/null
	want='usr/sbin/console_redirect
usr/share/bash-completion/completions/console_redirect
usr/share/man/man8/console_redirect.8'
	got=$(find "$2" ! -type d -printf '%P\n' | sort)
	[ "$got" = "$want" ] || fail "installed:
$got
instead of:
$want"
	[ -x "$2/usr/sbin/console_redirect" ] || fail "console_redirect is not executable"
}

manual() {
	text=$(MANWIDTH=80 man --warnings -l "$1/usr/share/man/man8/console_redirect.8" \
		2>"$1.warnings") || fail "man failed: $(cat "$1.warnings")"
	[ ! -s "$1.warnings" ] || fail "man warns: $(cat "$1.warnings")"
	for m in 'Success' 'Operation not permitted' 'Device or resource busy' \
	    'Bad file descriptor' 'Invalid argument'; do
		printf '%s\n' "$text" | grep -Eq "^ +$m {2,}[^ ]" ||
			fail "the table of messages has no row for: $m"
	done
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

deb() {
	build=$1 work=$2 binary=$3
	shift 3
	rm -rf "$work"
	cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work" >/dev/null
	deb=$(find "$work" -maxdepth 1 -name '*.deb')
	[ -n "$deb" ] && [ "$(printf '%s\n' "$deb" | wc -l)" -eq 1 ] ||
		fail "cpack made not one package but: $deb"

	info=$(dpkg-deb -f "$deb")
	for f; do
		printf '%s\n' "$info" | grep -qxF "$f" || fail "no '$f' in:
$info"
	done

	want='-rwxr-xr-x root/root ./usr/sbin/console_redirect
-rw-r--r-- root/root ./usr/share/bash-completion/completions/console_redirect
-rw-r--r-- root/root ./usr/share/man/man8/console_redirect.8'
	got=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $1, $2, $6 }' | sort -k 3)
	[ "$got" = "$want" ] || fail "the package holds:
$got
instead of:
$want"

	dpkg-deb -x "$deb" "$work/root"
	cmp "$work/root/usr/sbin/console_redirect" "$binary" ||
		fail "the packaged tool is not $binary"

	arch=$(dpkg-deb -f "$deb" Architecture)
	case $arch in
	amd64) elf='Machine: +Advanced Micro Devices X86-64' ;;
	armhf) elf='Flags: .*Version5 EABI, hard-float ABI' ;;
	*) fail "no known ELF header for Architecture: $arch" ;;
	esac
	readelf -h "$binary" | grep -Eq "$elf" ||
		fail "Architecture: $arch, but the tool is: $(file -b "$binary")"

	depends=$(dpkg-deb -f "$deb" Depends)
	needed=$(readelf -dW "$binary" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p')
	case $needed in
	'')
		[ -z "$depends" ] || fail "a static tool needs nothing, yet Depends: $depends"
		;;
	libc.so.6)
		glibc=$(readelf -VW "$binary" | grep -o 'GLIBC_[0-9][0-9.]*' |
			sed 's/GLIBC_//' | sort -V | tail -n 1)
		have=$(printf '%s\n' "$depends" | sed -n 's/^libc6 (>= \(.*\))$/\1/p')
		[ -n "$have" ] && dpkg --compare-versions "$have" ge "$glibc" ||
			fail "the tool needs libc6 (>= $glibc), yet Depends: $depends"
		;;
	*)
		fail "the tool needs libraries Depends does not name: $needed"
		;;
	esac
}

"$@"

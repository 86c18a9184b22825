#!/bin/sh
# sources.sh against apt configurations made here, each a tree of its own
# whose lists are empty, as on a new machine before its first apt-get update:
# the release and the mirrors must come from the sources files alone, in
# either format, and a machine of no supported release must be told which
# suites its sources do name.
# usage: sources.sh SOURCES WORK
set -eu
export LC_ALL=C
sources=$1 work=$2
rm -rf "$work"
mkdir -p "$work"
work=$(cd "$work" && pwd)
root=$work/root
export APT_CONFIG="$work/apt.conf"
echo "Dir \"$root/\";" >"$APT_CONFIG"
failed=0 n=0

# check WHAT LIST DEB822 ARG WANT: sources.sh ARG with LIST as sources.list
# and DEB822 as sources.list.d/debian.sources, their lines separated by "|",
# an empty one missing. WANT is the output, its lines separated by "|", or
# "fails: TEXT" for a failure whose last line holds TEXT.
check() {
	n=$((n + 1))
	rm -rf "$root"
	mkdir -p "$root/etc/apt/apt.conf.d" "$root/etc/apt/preferences.d" \
		"$root/etc/apt/sources.list.d" "$root/var/lib/apt/lists/partial"
	[ -z "$2" ] || printf '%s\n' "$2" | tr '|' '\n' >"$root/etc/apt/sources.list"
	[ -z "$3" ] || printf '%s\n' "$3" | tr '|' '\n' >"$root/etc/apt/sources.list.d/debian.sources"
	# shellcheck disable=SC2086 # no argument is no word
	if got=$(sh "$sources" $4 2>"$work/err"); then
		got=$(printf '%s\n' "$got" | paste -s -d '|' -)
	else
		got="fails: $(tail -n 1 "$work/err")"
	fi
	case $5 in
	'fails: '*) case $got in "fails: "*"${5#fails: }"*) got=$5 ;; esac ;;
	esac
	if [ "$got" = "$5" ]; then
		echo "ok $n - $1"
	else
		printf 'not ok %s - %s\n#   got:  %s\n#   want: %s\n' "$n" "$1" "$got" "$5"
		failed=1
	fi
}

d=http://deb.debian.org/debian
s=http://deb.debian.org/debian-security
trixie="Types: deb|URIs: $d|Suites: trixie trixie-updates|Components: main|Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg||Types: deb|URIs: $s|Suites: trixie-security|Components: main|Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg"
bookworm="deb [arch=$(dpkg --print-architecture)] http://mirror.invalid/debian bookworm main contrib|deb-src http://mirror.invalid/debian bookworm main|deb http://security.invalid/debian-security bookworm-security main"
mine='the suite needs a mirror of Debian 12 (bookworm) or 13 (trixie), by codename, in /etc/apt/sources.list.d/'

check "Debian 13 as installed: its release" "" "$trixie" release trixie
check "Debian 13 as installed: its sources" "" "$trixie" "" \
	"deb $d/ trixie main|deb $d/ trixie-updates main|deb $s/ trixie-security main"
check "Debian 13 as installed: unstable, on its mirror" "" "$trixie" unstable "deb $d/ unstable main"
check "Debian 12, one-line with options: its release" "$bookworm" "" release bookworm
check "Debian 12, one-line with options: its sources" "$bookworm" "" bookworm \
	"deb http://mirror.invalid/debian/ bookworm contrib main|deb http://mirror.invalid/debian/ bookworm-updates contrib main|deb http://security.invalid/debian-security/ bookworm-security main"
check "both releases, as halfway through an upgrade: the newer" "$bookworm" "$trixie" release trixie
check "a stanza of Debian 13 turned off" "$bookworm" "Enabled: no|$trixie" release bookworm
check "source packages alone" "deb-src $d trixie main" "" release \
	"fails: name no suite of binary packages (deb); $mine"
check "Debian 11" "deb $d bullseye main|deb $d bullseye-updates main" "" release \
	"fails: name only bullseye, bullseye-updates; $mine"
check "stable, not a codename" "deb $d stable main" "" release "fails: name only stable; $mine"
check "no sources" "" "" release "fails: name no suite of binary packages (deb); $mine"
check "a line apt cannot read" "deb $d" "" release \
	"fails: apt cannot read the machine's apt sources, as it says above"
exit "$failed"

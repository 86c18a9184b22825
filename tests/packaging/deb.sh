#!/bin/sh
# Builds the Debian package with dpkg-buildpackage and checks it as lintian,
# a Debian developer and a user would.
#   deb.sh build SOURCE BINARY WORK ARCH DEBDIR   (ARCH: armhf or native)
#   deb.sh lintian DEBDIR WORK
#   deb.sh hardening DEBDIR WORK
#   deb.sh contents DEBDIR SOURCE WORK 'Field: value'...
#   deb.sh warnings LOG
#   deb.sh reproducible SOURCE BINARY WORK ARCH DEBDIR
#   deb.sh install DEBDIR WORK
set -eu
export LC_ALL=C

fail() {
	echo "FAIL: $*" >&2
	exit 1
}

# dpkg-buildpackage writes its results beside the source tree, so it builds a
# copy, without build trees or history, inside WORK.
package() {
	source=$1 binary=$2 work=$3 arch=$4
	rm -rf "$work"
	mkdir -p "$work/console-redirect"
	set -- --exclude=./build --exclude=./.git
	case $binary in
	"$source"/*) set -- "$@" --exclude="./${binary#"$source"/}" ;;
	esac
	tar -C "$source" "$@" -cf - . |
		tar -C "$work/console-redirect" --no-same-owner --no-same-permissions -xf -
	unset DEB_BUILD_OPTIONS DEB_BUILD_PROFILES
	if [ "$arch" = armhf ]; then
		export DEB_BUILD_OPTIONS=nocheck
		set -- -aarmhf -Pcross,nocheck
	else
		set --
	fi
	(cd "$work/console-redirect" && dpkg-buildpackage -us -uc -b "$@") >"$work/build.log" 2>&1 ||
		fail "dpkg-buildpackage $*: $(tail -n 40 "$work/build.log")"
	rm -rf "$work/console-redirect"
}

debfile() {
	set -- "$1"/console-redirect_*.deb
	if [ $# -ne 1 ] || [ ! -f "$1" ]; then
		fail "not one package but: $*"
	fi
	echo "$1"
}

build() {
	umask 022
	package "$1" "$2" "$3" "$4"
	rm -rf "$5"
	mkdir -p "$5"
	arch=$4
	[ "$arch" != native ] || arch=$(dpkg --print-architecture)
	mv "$3"/console-redirect_*_"$arch".deb "$5"/
	debfile "$5"
}

# lintian leaves files behind in its TMPDIR.
lintian() {
	deb=$(debfile "$1") work=$2
	rm -rf "$work"
	mkdir -p "$work"
	out=$(TMPDIR=$work command lintian -EvIL +pedantic "$deb" 2>&1) || fail "lintian: $out"
	tags=$(printf '%s\n' "$out" | grep -E '^[A-Z]: ' || true)
	[ -z "$tags" ] || fail "lintian: $tags"
	rm -rf "$work"
}

# hardening-check disassembles with the objdump on PATH, which must be the
# one for the package's architecture.
hardening() {
	deb=$(debfile "$1") work=$2
	rm -rf "$work"
	mkdir -p "$work/root"
	dpkg-deb -x "$deb" "$work/root"
	triplet=$(dpkg-architecture -a"$(dpkg-deb -f "$deb" Architecture)" \
		-qDEB_HOST_GNU_TYPE 2>/dev/null)
	mkdir "$work/bin"
	ln -s "$(command -v "$triplet-objdump")" "$work/bin/objdump"
	out=$(PATH=$work/bin:$PATH hardening-check "$work/root/usr/sbin/console_redirect") || true
	for want in 'Position Independent Executable: yes' 'Stack protected: yes' \
	    'Fortify Source functions: (yes.*|unknown, no protectable libc functions used)' \
	    'Read-only relocations: yes' 'Immediate binding: yes'; do
		printf '%s\n' "$out" | grep -Eqx " $want" || fail "hardening-check, not '$want':
$out"
	done
	printf '%s\n' "$out"
	rm -rf "$work"
}

contents() {
	deb=$(debfile "$1") source=$2 work=$3
	shift 3
	info=$(dpkg-deb -f "$deb")
	for f; do
		printf '%s\n' "$info" | grep -qxF "$f" || fail "no '$f' in:
$info"
	done
	depends=$(dpkg-deb -f "$deb" Depends)
	printf '%s\n' "$depends" | grep -Eqx 'libc6 \(>= [0-9][0-9.]*\)' ||
		fail "Depends: $depends, not the C library alone"

	want='-rwxr-xr-x root/root ./usr/sbin/console_redirect
-rw-r--r-- root/root ./usr/share/bash-completion/completions/console_redirect
-rw-r--r-- root/root ./usr/share/doc/console-redirect/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/console-redirect/copyright
-rw-r--r-- root/root ./usr/share/man/man8/console_redirect.8.gz'
	got=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $1, $2, $6 }' | sort -k 3)
	[ "$got" = "$want" ] || fail "the package holds:
$got
instead of:
$want"

	rm -rf "$work"
	mkdir -p "$work"
	dpkg-deb -x "$deb" "$work"
	while read -r file from; do
		case $file in
		*.gz) gzip -dc "$work/$file" ;;
		*) cat "$work/$file" ;;
		esac | cmp -s - "$source/$from" || fail "$file is not $from"
	done <<EOF
usr/share/man/man8/console_redirect.8.gz packaging/console_redirect.8
usr/share/bash-completion/completions/console_redirect packaging/console_redirect.bash
usr/share/doc/console-redirect/copyright debian/copyright
usr/share/doc/console-redirect/changelog.gz debian/changelog
EOF

	tool=$work/usr/sbin/console_redirect
	case $(dpkg-deb -f "$deb" Architecture) in
	amd64) elf='Machine: +Advanced Micro Devices X86-64' ;;
	armhf) elf='Flags: .*Version5 EABI, hard-float ABI' ;;
	*) elf='' ;;
	esac
	readelf -h "$tool" | grep -Eq "$elf" || fail "not the package's architecture: $(file -b "$tool")"
	sections=$(readelf -SW "$tool")
	if printf '%s\n' "$sections" | grep -Eq '\] \.(symtab|debug)'; then
		fail "console_redirect is not stripped"
	fi
	rm -rf "$work"
}

# No warning under Debian's flags: the log must show them in use first.
warnings() {
	for flag in -D_FORTIFY_SOURCE=2 -fstack-protector-strong -Wl,-z,now; do
		grep -qe "$flag" "$1" || fail "the build did not use Debian's flag $flag"
	done
	found=$(grep -E ':[0-9]+:([0-9]+:)? warning:|(ld|collect2|g\+\+|cc1plus)(\.bfd)?: warning:' "$1" || true)
	[ -z "$found" ] || fail "the compiler warns: $found"
}

reproducible() {
	umask 077
	package "$1" "$2" "$3/elsewhere" "$4"
	first=$(debfile "$5")
	second="$3/elsewhere/${first##*/}"
	cmp "$first" "$second" || fail "two builds differ: $(md5sum "$first" "$second")"
	rm -rf "$3"
}

# A scratch root with a database of its own, so that the host's stays as it
# was and a user who is not root can run it.
install() {
	deb=$(debfile "$1") work=$2
	root=$work/root
	rm -rf "$work"
	mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
	: >"$root/var/lib/dpkg/status"
	# dpkg looks for ldconfig and start-stop-daemon on PATH, and a user's
	# PATH on Debian holds no sbin.
	PATH=$PATH:/usr/sbin:/sbin dpkg --root="$root" --log=/dev/null --force-not-root --force-depends \
		--force-architecture -i "$deb" >"$work/dpkg.log" 2>&1 ||
		fail "dpkg -i: $(cat "$work/dpkg.log")"
	status=$(dpkg-query --admindir="$root/var/lib/dpkg" -W -f '${db:Status-Abbrev}' console-redirect)
	[ "$status" = 'ii ' ] || fail "installed, status is '$status'"
	page=$(man -M "$root/usr/share/man" -w console_redirect) ||
		fail "man finds no console_redirect"
	[ "$page" = "$root/usr/share/man/man8/console_redirect.8.gz" ] ||
		fail "man finds $page"
	man -M "$root/usr/share/man" console_redirect | grep -q DIAGNOSTICS ||
		fail "man shows no DIAGNOSTICS"
	rm -rf "$work"
}

"$@"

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
#   deb.sh cross_build_dep SOURCE ARCH            (apt's simulation only)
# and as Debian's own pipeline would, in clean chroots of the machine's own
# release (tests/shared/sources.sh release), or with the last word unstable, of
# the suite the package is uploaded to:
#   deb.sh source_package SOURCE BINARY WORK SRCDIR        (orig tarball and .dsc)
#   deb.sh chroots [unstable]                      (makes or reuses the tarballs)
#   deb.sh chroot_build SRCDIR WORK ARCH DEBDIR [unstable] (sbuild, or a plain chroot)
#   deb.sh source_lintian SRCDIR DEBDIR WORK [unstable]    (unstable: its own lintian)
#   deb.sh build_flags LOG...                      (blhc)
#   deb.sh install_purge DEBDIR WORK [unstable]    (piuparts)
#   deb.sh dep8 SRCDIR DEBDIR WORK [unstable]      (autopkgtest)
# The chroot tests run in unshare mode where a user namespace can be made,
# else as root in plain chroots, else exit 77 (mode.sh). The lintian tags
# that stay, per release, are in lintian.tags beside this script.
set -eu
export LC_ALL=C
# shellcheck source=/dev/null # lint reads it on its own
. "$(dirname "$0")/../shared/fail.sh"

# An interrupted check removes its work folder, which may hold a whole
# chroot; a failed one keeps it, with the logs that say why. scrub is below.
trap '[ -z "${work-}" ] || scrub "$work"; exit 1' HUP INT TERM

# copy SOURCE BINARY DIR: the tree without build trees, what the README's
# commands install into dist/, or history.
copy() {
	mkdir -p "$3"
	set -- "$1" "$2" "$3" --exclude=./build --exclude=./dist --exclude=./.git
	case $2 in
	"$1"/*) set -- "$@" --exclude="./${2#"$1"/}" ;;
	esac
	from=$1 to=$3
	shift 3
	tar -C "$from" "$@" -cf - . | tar -C "$to" --no-same-owner --no-same-permissions -xf -
}

# dpkg-buildpackage writes its results beside the source tree, so it builds a
# copy inside WORK.
package() {
	source=$1 binary=$2 work=$3 arch=$4
	rm -rf "$work"
	need dpkg-buildpackage:dpkg-dev
	copy "$source" "$binary" "$work/console-redirect"
	unset DEB_BUILD_OPTIONS DEB_BUILD_PROFILES
	if [ "$arch" = armhf ]; then
		export DEB_BUILD_OPTIONS=nocheck
		set -- -aarmhf -Pcross,nocheck
	else
		set --
	fi
	(cd "$work/console-redirect" && dpkg-buildpackage -us -uc -b "$@") >"$work/build.log" 2>&1 ||
		fail "dpkg-buildpackage $*: $(why "$work/build.log")"
	rm -rf "$work/console-redirect"
}

# Prints the one file in DIR that ends in SUFFIX.
one() {
	suffix=$2
	set -- "$1"/console-redirect_*"$2"
	if [ $# -ne 1 ] || [ ! -f "$1" ]; then
		fail "not one console-redirect_*$suffix but: $*"
	fi
	echo "$1"
}

# What in a package build's LOG says why it failed: the suite's own
# failures when its tests failed, else the error lines of apt, dpkg or the
# compiler, which may lie far above the end, where sbuild, piuparts and
# autopkgtest only sum up, and the end of the log.
why() {
	if grep -q '^The following tests FAILED:' "$1"; then
		sed -n '/^The following tests FAILED:/,/^Errors while running CTest/p' "$1"
		grep -E '^[0-9]+: (FAIL |  (want|got) )' "$1" | head -n 40
	else
		log_errors "$1" 40
	fi
}

debfile() {
	one "$1" .deb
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

# expected RELEASE PARTS: what lintian.tags says RELEASE's lintian still
# names on PARTS (binary, or "binary source"), one "package: tag" a line, as
# tags prints them.
expected() {
	awk -v release="$1" -v parts=" $2 " '
	/^#/ || NF == 0 { next }
	index(parts, " " $2 " ") && index("," $3 ",", "," release ",") {
		print "console-redirect" ($2 == "source" ? " source" : "") ": " $1
	}' "$(dirname "$0")/lintian.tags" | sort
}

# tags OUTPUT: the tags in lintian's output, without severity or context.
tags() {
	printf '%s\n' "$1" | sed -n 's/^[A-Z]: \(console-redirect[^:]*: [^ ]*\).*/\1/p' | sort
}

# against RELEASE PARTS OUTPUT: the list is exact, so that a tag gone shows
# as well as a new one.
against() {
	want=$(expected "$1" "$2")
	got=$(tags "$3")
	[ "$got" = "$want" ] || fail "$1's lintian names:
$got
instead of what lintian.tags lists for $1:
$want
lintian said:
$3"
	printf '%s\n' "$got"
}

# lintian leaves files behind in its TMPDIR.
lint_deb() {
	deb=$(debfile "$1") work=$2
	need lintian:lintian
	release=$(sh "$(dirname "$0")/../shared/sources.sh" release)
	rm -rf "$work"
	mkdir -p "$work"
	out=$(TMPDIR=$work lintian -EvIL +pedantic "$deb" 2>&1) || fail "lintian: $out"
	against "$release" binary "$out"
	rm -rf "$work"
}

# hardening-check disassembles with the objdump on PATH, which must be the
# one for the package's architecture. What it reads of the ELF headers holds
# on a program of any architecture, so that is checked first.
hardening() {
	deb=$(debfile "$1") work=$2
	need hardening-check:devscripts dpkg-architecture:dpkg-dev
	rm -rf "$work"
	mkdir -p "$work/root"
	dpkg-deb -x "$deb" "$work/root"
	program_of "$deb" "$work/root/usr/sbin/console_redirect"
	triplet=$(dpkg-architecture -a"$(dpkg-deb -f "$deb" Architecture)" \
		-qDEB_HOST_GNU_TYPE 2>/dev/null)
	need "$triplet-objdump:binutils-$(printf %s "$triplet" | tr _ -)"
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

# program_of DEB FILE: fails unless FILE is a program for DEB's architecture,
# as readelf -h tells it: class, byte order, machine, and for 32-bit ARM the
# float ABI. An architecture not in the table cannot be judged, and fails.
program_of() {
	need readelf:binutils file:file
	arch=$(dpkg-deb -f "$1" Architecture)
	case $arch in
	amd64) elf='ELF64 LSB Advanced Micro Devices X86-64' ;;
	arm64) elf='ELF64 LSB AArch64' ;;
	armel) elf='ELF32 LSB ARM soft-float' ;;
	armhf) elf='ELF32 LSB ARM hard-float' ;;
	i386) elf='ELF32 LSB Intel 80386' ;;
	loong64) elf='ELF64 LSB LoongArch' ;;
	mips64el) elf='ELF64 LSB MIPS R3000' ;;
	mipsel) elf='ELF32 LSB MIPS R3000' ;;
	ppc64el) elf='ELF64 LSB PowerPC64' ;;
	riscv64) elf='ELF64 LSB RISC-V' ;;
	s390x) elf='ELF64 MSB IBM S/390' ;;
	*) fail "cannot judge a binary for architecture $arch: it is not in deb.sh's table" ;;
	esac
	got=$(readelf -h "$2" | awk -F': *' '
		$1 ~ /Class/ { class = $2 }
		$1 ~ /Data/ { data = $2 ~ /little/ ? "LSB" : "MSB" }
		$1 ~ /Machine/ { machine = $2 }
		$1 ~ /Flags/ && $2 ~ /hard-float/ { float = " hard-float" }
		$1 ~ /Flags/ && $2 ~ /soft-float/ { float = " soft-float" }
		END { print class, data, machine float }')
	[ "$got" = "$elf" ] || fail "not a program for $arch ($elf) but $got: $(file -b "$2")"
}

contents() {
	deb=$(debfile "$1") source=$2 work=$3
	shift 3
	need readelf:binutils
	info=$(dpkg-deb -f "$deb")
	for f; do
		printf '%s\n' "$info" | grep -qxF "$f" || fail "no '$f' in:
$info"
	done
	depends=$(dpkg-deb -f "$deb" Depends)
	printf '%s\n' "$depends" | grep -Eqx 'libc6 \(>= [0-9][0-9.]*\)' ||
		fail "Depends: $depends, not the C library alone"

	want='-r--r----- root/root ./etc/sudoers.d/console-redirect
-rwxr-xr-x root/root ./usr/sbin/console_redirect
-rw-r--r-- root/root ./usr/share/bash-completion/completions/console_redirect
-rw-r--r-- root/root ./usr/share/doc/console-redirect/changelog.Debian.gz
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
usr/share/doc/console-redirect/changelog.Debian.gz debian/changelog
EOF

	tool=$work/usr/sbin/console_redirect
	program_of "$deb" "$tool"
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
install_in_root() {
	deb=$(debfile "$1") work=$2
	need man:man-db
	root=$work/root
	rm -rf "$work"
	mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
	: >"$root/var/lib/dpkg/status"
	# dpkg looks for ldconfig and start-stop-daemon on PATH, and a user's
	# PATH on Debian holds no sbin. Its fsync reopens each file it wrote for
	# writing, which a user cannot do to the sudoers file's mode 0440.
	PATH=$PATH:/usr/sbin:/sbin dpkg --root="$root" --log=/dev/null --force-not-root \
		--force-unsafe-io --force-depends --force-architecture \
		-i "$deb" >"$work/dpkg.log" 2>&1 ||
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

# A cross build's Build-Depends, as apt would install them on this machine
# for ARCH, with the tests and without (cross, nocheck): it may install and
# upgrade, but never remove any of the machine's own packages, as sudo:ARCH
# would replace sudo if the tests' tools were not marked :native.
cross_build_dep() {
	source=$1 arch=$2
	need apt-get:apt
	if [ "$arch" != "$(dpkg --print-architecture)" ] &&
	    ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
		skip "needs $arch among dpkg's architectures:" \
			"dpkg --add-architecture $arch && apt-get update (tests/all.sh does it as root)"
	fi
	unset DEB_BUILD_OPTIONS DEB_BUILD_PROFILES
	for profiles in '' -Pcross,nocheck; do
		# shellcheck disable=SC2086 # no profile is no word
		set -- apt-get -s build-dep -a"$arch" $profiles ./
		out=$(cd "$source" && "$@" 2>&1) || fail "$*: $out"
		removed=$(printf '%s\n' "$out" | sed -n 's/^Remv //p')
		[ -z "$removed" ] || fail "$* would remove: $removed"
		echo "ok - $*: $(printf '%s\n' "$out" | grep -E '^[0-9]+ upgraded, ')"
	done
}

# The source package, as an upload carries it: the original tarball made
# by packaging/orig.sh and the Debian changes beside it.
source_package() {
	source=$1 binary=$2 work=$3 srcdir=$4
	here=$(cd "$(dirname "$0")" && pwd)
	need dpkg-source:dpkg-dev
	rm -rf "$work" "$srcdir"
	mkdir -p "$srcdir"
	copy "$source" "$binary" "$work/tree"
	# What a package build in the tree left there, as the README's does.
	(cd "$work/tree" && debian/rules clean) >"$work/clean.log" 2>&1 ||
		fail "debian/rules clean: $(cat "$work/clean.log")"
	sh "$here/../../packaging/orig.sh" "$work/tree" "$srcdir" >/dev/null
	upstream=$(basename "$srcdir"/console-redirect_*.orig.tar.gz .orig.tar.gz)
	mv "$work/tree" "$work/console-redirect-${upstream#console-redirect_}"
	(cd "$srcdir" && dpkg-source -b "$work"/console-redirect-*) >"$work/source.log" 2>&1 ||
		fail "dpkg-source -b: $(cat "$work/source.log")"
	rm -rf "$work"
	ls "$srcdir"
}

dsc() {
	one "$1" .dsc
}

# suite [unstable]: the suite a chroot test is for, the machine's own
# release unless it is given unstable.
suite() {
	case ${1-} in
	'') sh "$(dirname "$0")/../shared/sources.sh" release ;;
	unstable) echo unstable ;;
	*) usage ;;
	esac
}

# What the tests on unstable accept, said once in each of their outputs.
stale() {
	[ "$1" != unstable ] ||
		echo "unstable: a Release file past its Valid-Until date is accepted (Acquire::Check-Valid-Until false), for unstable only; signatures are checked"
}

# Every tarball of a suite at once, so that parallel tests never make one
# twice; unstable's lintian runs from a chroot of its own.
chroots() {
	here=$(dirname "$0")
	suite=$(suite "$@")
	stale "$suite"
	sh "$here/chroot.sh" buildd "$@"
	sh "$here/chroot.sh" minbase "$@"
	[ "$suite" != unstable ] || sh "$here/chroot.sh" lintian unstable
}

mode() {
	sh "$(dirname "$0")/mode.sh"
}

# unpack TARBALL ROOT: a chroot of root's own, resolving names as this
# machine does.
unpack() {
	mkdir -p "$2"
	tar -C "$2" --numeric-owner -xpf "$1"
	cp /etc/resolv.conf "$2/etc/resolv.conf"
}

# enter ROOT COMMAND...: runs COMMAND in a mount namespace of its own, where
# ROOT has /proc, a /dev of the few devices a build needs and a /dev/pts of
# its own: every mount dies with the namespace and none reaches this
# machine's. Whatever runs there has lost CAP_SYS_ADMIN, so that nothing in
# it can move this machine's console. In a chroot whose root is no mount
# point, unshare cannot make "/" private (EINVAL); there no mount in sight
# may be shared, or ours would reach its peers.
enter() {
	propagation=private
	if ! unshare --mount --propagation private true 2>/dev/null; then
		! grep -q ' shared:' /proc/self/mountinfo ||
			fail "cannot make this chroot's mounts private, and some are shared: $(grep ' shared:' /proc/self/mountinfo)"
		propagation=unchanged
	fi
	# shellcheck disable=SC2016 # expanded by the inner shell
	unshare --mount --propagation "$propagation" sh -eu -c '
		root=$1
		mount -t proc proc "$root/proc"
		mount -t tmpfs -o mode=0755,nosuid dev "$root/dev"
		for node in null zero full random urandom tty; do
			: >"$root/dev/$node"
			mount --bind "/dev/$node" "$root/dev/$node"
		done
		mkdir "$root/dev/pts" "$root/dev/shm"
		mount -t devpts -o newinstance,ptmxmode=0666,mode=0620,gid=5 devpts "$root/dev/pts"
		mount -t tmpfs -o mode=1777,nosuid,nodev shm "$root/dev/shm"
		ln -s pts/ptmx "$root/dev/ptmx"
		ln -s /proc/self/fd "$root/dev/fd"
		shift
		exec setpriv --bounding-set -sys_admin --inh-caps -sys_admin "$@"' sh "$@"
}

# Outside its namespace a chroot is plain files; --one-file-system keeps rm
# out of anything mounted there all the same.
scrub() {
	rm -rf --one-file-system "$@"
}

# in_chroot MODE TARBALL WORK COMMAND...: COMMAND in a chroot of TARBALL,
# with WORK's files in its /work. Not root, in a user namespace of the
# caller's own that maps only root, where every file of the chroot is
# root's; enough for a command that only reads packages.
in_chroot() {
	mode=$1 tarball=$2 work=$3
	shift 3
	root=$work/root
	if [ "$mode" = root ]; then
		unpack "$tarball" "$root"
		find "$work" -maxdepth 1 -type f -exec cp {} "$root/work/" \;
		enter "$root" /usr/sbin/chroot "$root" "$@"
		return
	fi
	# shellcheck disable=SC2016 # expanded by the inner shell
	unshare --map-root-user --mount --pid --fork --kill-child sh -euc '
		tarball=$1 work=$2 root=$2/root
		shift 2
		tar -C "$root" --no-same-owner --exclude="./dev/*" -xpf "$tarball"
		find "$work" -maxdepth 1 -type f -exec cp {} "$root/work/" \;
		cp /etc/resolv.conf "$root/etc/resolv.conf"
		mount -t proc proc "$root/proc"
		for node in null zero full random urandom; do
			: >"$root/dev/$node"
			mount --bind "/dev/$node" "$root/dev/$node"
		done
		exec setpriv --bounding-set -sys_admin --inh-caps -sys_admin /usr/sbin/chroot "$root" "$@"' \
		sh "$tarball" "$work" "$@"
}

# root_build TARBALL SRCDIR DSC WORK ARCH LOG DEBDIR: what sbuild's unshare
# mode does, as root in a plain chroot: the buildd TARBALL, the
# Build-Depends alone, and the package of SRCDIR's DSC built by a user of
# the chroot's own, never by root; its files go to DEBDIR.
root_build() {
	tarball=$1 srcdir=$2 dsc=$3 work=$4 arch=$5 log=$6 debdir=$7
	root=$work/root
	unpack "$tarball" "$root"
	mkdir "$root/build"
	cp "$srcdir"/* "$root/build/"
	# sbuild adds the same to a cross build's Build-Depends: libc-dev:armhf
	# and libstdc++-dev:armhf, which libc6-dev and the libstdc++ of the
	# release's g++ alone provide.
	if [ "$arch" = armhf ]; then
		cross='dpkg --add-architecture armhf'
		# shellcheck disable=SC2016 # the chroot's g++
		extra='crossbuild-essential-armhf libc6-dev:armhf libstdc++-$(g++ -dumpversion)-dev:armhf'
		set -- -aarmhf -Pcross,nocheck
	else
		cross=: extra=
		set --
	fi
	cat >"$root/build/run" <<EOF
set -eux
export DEBIAN_FRONTEND=noninteractive
useradd --create-home --home-dir /build/home builder
chown -R builder: /build
$cross
apt-get update
apt-get install -y --no-install-recommends build-essential
apt-get install -y --no-install-recommends $extra
as_builder() {
	setpriv --reuid=builder --regid=builder --init-groups --reset-env \
		env DEB_BUILD_OPTIONS='${DEB_BUILD_OPTIONS-}' "\$@"
}
as_builder dpkg-source -x /build/$(basename "$dsc") /build/console-redirect
apt-get build-dep -y --no-install-recommends $* /build/console-redirect
cd /build/console-redirect
as_builder dpkg-buildpackage -us -uc -B $*
EOF
	enter "$root" /usr/sbin/chroot "$root" sh /build/run >"$log" 2>&1 ||
		fail "dpkg-buildpackage $* in a chroot: $(why "$log")"
	cp "$root"/build/*.changes "$root"/build/*.buildinfo "$root"/build/*.deb "$debdir"/
}

# sbuild in unshare mode: a chroot of build-essential and the Build-Depends
# alone, natively with the package's tests on, or cross for armhf without.
# It reads only the configuration given here, not the caller's ~/.sbuildrc.
# The chroot is the tarball's, of the suite given; the .changes names the
# distribution the changelog does, as an upload's would. Where no user
# namespace can be made, root_build does the same as root.
chroot_build() {
	mode=$(mode)
	srcdir=$1 dsc=$(dsc "$1") work=$2 arch=$3 debdir=$4
	shift 4
	suite=$(suite "$@")
	stale "$suite"
	tarball=$(sh "$(dirname "$0")/chroot.sh" buildd "$@")
	scrub "$work" "$debdir"
	mkdir -p "$work" "$debdir"
	unset DEB_BUILD_OPTIONS DEB_BUILD_PROFILES
	[ "$arch" != armhf ] || export DEB_BUILD_OPTIONS=nocheck
	log=$debdir/build.log
	if [ "$mode" = root ]; then
		root_build "$tarball" "$srcdir" "$dsc" "$work" "$arch" "$log" "$debdir"
	else
		need sbuild:sbuild
		echo '1;' >"$work/sbuildrc"
		if [ "$arch" = armhf ]; then
			set -- --host=armhf --profiles=cross,nocheck
		else
			set --
		fi
		SBUILD_CONFIG=$work/sbuildrc sbuild --chroot-mode=unshare --chroot="$tarball" \
			--dist=unstable --build="$(dpkg --print-architecture)" --no-arch-all --nolog --no-run-lintian \
			--no-run-piuparts --no-run-autopkgtest --build-dir="$debdir" "$@" "$dsc" >"$log" 2>&1 ||
			fail "sbuild $*: $(why "$log")"
		grep -qx 'Status: successful' "$log" || fail "sbuild $*: $(why "$log")"
	fi
	if [ "$arch" = armhf ]; then
		! grep -Eq '^ +dh_auto_test' "$log" || fail "the cross build ran the tests"
	else
		grep -Eq '^100% tests passed, 0 tests failed' "$log" || fail "the tests did not run and pass in the chroot"
	fi
	scrub "$work"
	ls "$debdir"
}

# lintian on the .dsc and the .changes, against what lintian.tags lists for
# the suite: tags on both the binary package and the source show that
# lintian read both. The machine's own lintian judges its release's build;
# unstable's is newer than any release's, so it runs in a chroot of
# unstable, as root, or as root of a user namespace of the caller's own.
source_lintian() {
	mode=$(mode)
	dsc=$(dsc "$1")
	changes=$(one "$2" .changes)
	work=$3
	shift 3
	suite=$(suite "$@")
	scrub "$work"
	mkdir -p "$work"
	set -- lintian -EvIL +pedantic --profile debian
	if [ "$suite" = unstable ]; then
		stale "$suite"
		tarball=$(sh "$(dirname "$0")/chroot.sh" lintian unstable)
		mkdir -p "$work/root/work"
		cp "$(dirname "$dsc")"/console-redirect_* "$(dirname "$changes")"/console-redirect* "$work/"
		set -- env TMPDIR=/tmp "$@" "/work/$(basename "$dsc")" "/work/$(basename "$changes")"
		out=$(in_chroot "$mode" "$tarball" "$work" "$@" 2>&1) || fail "lintian: $out"
	else
		out=$(TMPDIR=$work command "$@" "$dsc" "$changes" 2>&1) || fail "lintian: $out"
	fi
	against "$suite" "binary source" "$out"
	scrub "$work"
}

# blhc reads the compiler and linker lines of each build log for the flags
# Debian's build sets.
build_flags() {
	mode >/dev/null
	need blhc:blhc
	for log; do
		# Debian 13's blhc takes a cross build's log for the build
		# machine's, and asks for flags the host architecture has not.
		arch=$(sed -n 's/^dpkg-buildpackage: info: host architecture //p' "$log" | head -n 1)
		[ -n "$arch" ] || fail "blhc $log: no host architecture in it"
		out=$(blhc --all --debian --arch="$arch" "$log" 2>&1) || fail "blhc $log: $out"
		grep -Eq -- '-D_FORTIFY_SOURCE=2 ' "$log" || fail "blhc $log: no compiler line in it"
	done
}

# piuparts installs, removes and purges the package in a minimal chroot and
# checks what is left. It chroots and mounts, and refuses to run but as root;
# its mounts take CAP_SYS_ADMIN (capability 21), which root in a container
# lacks.
install_purge() {
	[ "$(id -u)" -eq 0 ] || skip "piuparts runs only as root; skipped"
	effective=$(sed -n 's/^CapEff:[[:space:]]*//p' /proc/self/status)
	[ $((0x$effective >> 21 & 1)) -ne 0 ] ||
		skip "piuparts needs CAP_SYS_ADMIN to mount /proc in its chroot;" \
			"this root lacks it, as in a container; skipped"
	deb=$(debfile "$1") work=$2
	shift 2
	suite=$(suite "$@")
	stale "$suite"
	need piuparts:piuparts
	tarball=$(sh "$(dirname "$0")/chroot.sh" minbase "$@")
	rm -rf "$work"
	mkdir -p "$work/tmp"
	# Newer debconf leaves its tmp.ci behind after any purge; Debian 12's
	# piuparts does not know it as its own.
	piuparts --basetgz="$tarball" --distribution="$suite" --keep-sources-list \
		--ignore=/var/cache/debconf/tmp.ci/ \
		--no-upgrade-test --tmpdir="$work/tmp" --log-file="$work/piuparts.log" \
		"$deb" >/dev/null 2>&1 || fail "piuparts: $(why "$work/piuparts.log")"
	grep 'PASS: All tests.' "$work/piuparts.log" || fail "piuparts: $(why "$work/piuparts.log")"
	rm -rf "$work"
}

# autopkgtest runs the package's test that needs no privilege against the
# built package, in an unshare testbed (root in a user namespace), or where
# none can be made, as root in a plain chroot of the same tarball. The test
# that needs a machine of its own is never run here: it is named out, and
# autopkgtest would skip it anyway on these testbeds.
dep8() {
	mode=$(mode)
	dsc=$(dsc "$1")
	deb=$(debfile "$2")
	work=$3
	shift 3
	stale "$(suite "$@")"
	need autopkgtest:autopkgtest
	tarball=$(sh "$(dirname "$0")/chroot.sh" minbase "$@")
	scrub "$work"
	mkdir -p "$work"
	set -- autopkgtest --apt-upgrade --test-name=refusals --output-dir="$work/out" "$deb" "$dsc" --
	if [ "$mode" = root ]; then
		unpack "$tarball" "$work/root"
		set -- enter "$work/root" "$@" chroot "$work/root"
	else
		set -- "$@" unshare --tarball="$tarball"
	fi
	rc=0
	"$@" >"$work/log" 2>&1 || rc=$?
	summary=$(cat "$work/out/summary" 2>/dev/null || true)
	if [ "$rc" -ne 0 ] || ! printf '%s\n' "$summary" | grep -Eqx 'refusals +PASS'; then
		fail "autopkgtest exits $rc: $(why "$work/log")"
	fi
	grep -E '^(not )?ok |^# ' "$work/out/refusals-stdout"
	printf '%s\n' "$summary"
	scrub "$work"
}

case ${1-} in
# lintian and install are commands too: their checks have names of their own.
lintian) shift; lint_deb "$@" ;;
install) shift; install_in_root "$@" ;;
build | hardening | contents | warnings | reproducible | cross_build_dep | source_package | \
    chroots | chroot_build | source_lintian | build_flags | install_purge | dep8)
	"$@" ;;
*) usage ;;
esac

#!/bin/sh
# Builds every preset and runs every test layer, the package builds and the
# architecture matrix included. As root it first installs what is missing
# with apt-get; otherwise it names what is missing and stops.
# Under CI=true nothing may be skipped.
#   all.sh
#   all.sh --presets   (prints the presets it runs, in order, and nothing else)
set -eu
# shellcheck source=/dev/null # lint reads it on its own
. "$(dirname "$0")/shared/fail.sh"

# armhf first: its board layer then runs beside all the others.
# tests/all_test.sh makes a tree of the same names with --presets.
presets="armhf native sanitize armhf-static armhf-musl arm64 riscv64"
case ${1-} in
'') ;;
--presets)
	echo "$presets"
	exit 0
	;;
*) usage ;;
esac
cd "$(dirname "$0")/.."

# What the suite calls, on a Debian 12 or 13 that has nothing but apt, one
# layer a line. A name with :ARCH, or crossbuild-essential-ARCH, adds that
# architecture to dpkg's foreign ones, unless it is this machine's own.
# ARCH=NAME is the compiler for ARCH, left out on ARCH itself, where g++ is
# that compiler (Debian 12 has no package of that name for its own
# architecture; Debian 13's g++ depends on it). RELEASE/NAME is only for that
# release, the machine's own (tests/shared/sources.sh release): Debian 13 dropped
# the mips architectures, and has musl for riscv64.
own=$(dpkg --print-architecture)
release=$(sh tests/shared/sources.sh release)
packages=$(sed 's/#.*//' <<'END' | tr ' ' '\n' | sed "s#^$release/##; \#/#d; /^$own=/d; s/^[a-z0-9]*=//"
cmake make g++ file binutils util-linux procps     # the tool and its host suite
clang-tidy cppcheck shellcheck                     # lint
gpg gpg-agent                                      # fetch.sh's offline tests
armhf=g++-arm-linux-gnueabihf libc6-dev:armhf      # armhf and armhf-static
qemu-user                                          # ... and every cross tree
musl:armhf musl-dev:armhf                          # armhf-musl
arm64=g++-aarch64-linux-gnu                        # arm64
musl:arm64 musl-dev:arm64                          # ... on musl
riscv64=g++-riscv64-linux-gnu                      # riscv64
trixie/musl:riscv64 trixie/musl-dev:riscv64        # ... on musl, where Debian has it
qemu-system-arm qemu-system-misc cpio              # vm: kernels in qemu
debian-archive-keyring                             # ... fetched from Debian
openssh-client                                     # ssh: the road VM
e2fsprogs                                          # board: the Debian image, made with mke2fs -d
dpkg-dev lintian devscripts                        # packaging: build and checks
build-essential debhelper                          # ... its Build-Depends
mandoc man-db manpages manpages-dev                # ... with the tests on
crossbuild-essential-armhf                         # ... and cross for armhf
sudo                                               # ... visudo reads its sudoers file
sbuild mmdebstrap uidmap piuparts                  # ... in clean chroots, install, purge
passwd                                             # ... usermod gives root its ids
mount                                              # ... the plain chroots' and unstable lintian's mounts
iproute2                                           # ... ip, which Debian 13's sbuild runs in its namespace
autopkgtest blhc                                   # ... its DEP-8 tests, its build log
amd64=g++-x86-64-linux-gnu                         # arch: the release's architectures,
armel=g++-arm-linux-gnueabi                        # ... each with its compiler (arm64,
i386=g++-i686-linux-gnu                            # ... armhf and riscv64 above), under
ppc64el=g++-powerpc64le-linux-gnu                  # ... qemu-user but this machine's
s390x=g++-s390x-linux-gnu                          # ... own (tests/arch/CMakeLists.txt)
bookworm/mips64el=g++-mips64el-linux-gnuabi64
bookworm/mipsel=g++-mipsel-linux-gnu
END
)

# What the caller's session may lend the suite and no test may lean on: its
# input, which a CI job has closed or never had, and its locale, which may
# not even exist here. C.UTF-8 is in every Debian's libc.
exec </dev/null
LC_ALL=C.UTF-8
export LC_ALL
unset LANGUAGE

if [ "${CI:-}" = true ] && [ "$(id -u)" -ne 0 ]; then
	echo "under CI this runs as root: the guard and install steps need it" >&2
	exit 1
fi

missing=""
for p in $packages; do
	dpkg-query -W -f '${db:Status-Status}' "$p" 2>/dev/null | grep -qx installed ||
		missing="$missing $p"
done
if [ -n "$missing" ]; then
	install=""
	# shellcheck disable=SC2086 # one word per package
	for a in $(printf '%s\n' $packages |
		sed -n 's/^crossbuild-essential-//p; s/^[^:]*:\([a-z0-9]*\)$/\1/p' | sort -u); do
		[ "$a" = "$own" ] || install="${install}dpkg --add-architecture $a && "
	done
	install="${install}apt-get update && apt-get install -y --no-install-recommends$missing"
	if [ "$(id -u)" -ne 0 ]; then
		echo "missing Debian packages:$missing" >&2
		echo "run this script as root to install them, or as root:" >&2
		echo "	$install" >&2
		exit 1
	fi
	export DEBIAN_FRONTEND=noninteractive
	sh -c "$install"
fi

# sbuild, mmdebstrap and autopkgtest in unshare mode map a chroot's users onto
# a subordinate id range; root on a new machine has none. Its range lies
# above every other, which may belong to a user's containers: ids that two
# ranges share would make one's files the other's. Entries already there
# stay as they are.
if [ "$(id -u)" -eq 0 ]; then
	range="" files=""
	for f in subuid subgid; do
		grep -Eq '^(root|0):' "/etc/$f" 2>/dev/null && continue
		[ -n "$range" ] || range=$(sh tests/shared/subids.sh /etc/subuid /etc/subgid)
		usermod "--add-${f}s" "$range" root
		files="$files /etc/$f"
	done
	[ -z "$files" ] || echo "added root:${range%-*}:65536 to$files"
fi

jobs=$(nproc)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
: >"$tmp/results"
# Every process the suite starts inherits this, daemons and virtual
# machines included, so that what outlives its test can be found at the end.
CONSOLE_REDIRECT_RUN=$tmp
export CONSOLE_REDIRECT_RUN

# group COMMAND...: runs it in a session and process group of its own, so
# that an interrupt can end it whole: a killed ctest leaves its tests, and
# they their virtual machines and containers, running. Each group has a
# file in $tmp while any of it runs, for stop() below: its leader may end
# before the scripts it started have ended their machines. An interrupt
# between the fork and that file waits for the file (interrupted below).
starting='' pending=''
group() {
	starting=1
	setsid "$@" &
	g=$!
	: >"$tmp/group.$g"
	starting=''
	[ -z "$pending" ] || stop "$pending"
	rc=0
	wait "$g" || rc=$?
	kill -0 "-$g" 2>/dev/null || rm -f "$tmp/group.$g"
	return "$rc"
}

# results PRESET JUNIT: one line per test from ctest's own record, not from
# what the tests printed: "PRESET STATUS NAME [WHY]", STATUS passed, failed,
# skipped or notrun (a fixture it needs failed).
results() {
	awk -v preset="$1" '
	function attr(a,   v) {
		if (!match($0, " " a "=\"[^\"]*\""))
			return ""
		v = substr($0, RSTART + length(a) + 3, RLENGTH - length(a) - 4)
		gsub(/&quot;/, "\"", v); gsub(/&lt;/, "<", v); gsub(/&gt;/, ">", v)
		gsub(/&amp;/, "\\&", v)
		return v
	}
	function flush() {
		if (name != "")
			print preset, status, name, deps
		name = deps = ""
	}
	/^[ \t]*<testcase / {
		flush()
		name = attr("name")
		s = attr("status")
		status = s == "run" ? "passed" : s == "fail" ? "failed" : "skipped"
	}
	/^[ \t]*<skipped / && name != "" {
		why = attr("message")
		if (why == "Fixture dependency failed")
			status = "notrun"
		else if (why !~ /^SKIP_(RETURN_CODE|REGULAR_EXPRESSION)/)
			status = "failed"
	}
	/^[ \t]*<system-out>Failed test dependencies: / && status == "notrun" {
		sub(/.*Failed test dependencies: /, "")
		sub(/<\/system-out>.*/, "")
		deps = $0
		gsub(/ /, ",", deps)
	}
	END { flush() }' "$2"
}

# tally RESULTS: the counts of one preset's results, or of all.
count() {
	awk -v s="$1" '$2 == s' "$2" | wc -l | tr -d ' '
}
tally() {
	echo "$(count passed "$1") passed, $(count failed "$1") failed," \
		"$(count skipped "$1") skipped, $(count notrun "$1") not run"
}

# tests PRESET CTEST-OPTION...: runs them into $tmp/PRESET, one result a line,
# and shows what the virtual machines and containers booted and ran, which
# ctest keeps to itself on success. The lines shown are every line of any
# test's output that starts with vm:, kernel:, ssh:, board: or containers:
# (CONTRIBUTING, Layers): each layer's summary, which tests/vm/run.sh (and
# its /init's kernel: line), tests/ssh/run.sh, tests/board/run.sh and
# tests/containers/run.sh print so, and say beside it; a layer's other
# messages that start with its word show as well.
tests() {
	t=$1
	shift
	rm -f "$tmp/$t.xml" "$tmp/$t"
	group ctest --preset "$t" "$@" --parallel "$jobs" --output-junit "$tmp/$t.xml" || true
	grep -E '^(vm|kernel|ssh|board|containers): ' "build/$t/Testing/Temporary/LastTest.log" 2>/dev/null || true
	[ ! -f "$tmp/$t.xml" ] || results "$t" "$tmp/$t.xml" >"$tmp/$t"
	[ -s "$tmp/$t" ] || echo "$t failed ctest(no-results)" >"$tmp/$t"
}

# summary: what ran, from $tmp/results; its status is the suite's.
summary() {
	passed=$(count passed "$tmp/results")
	failed=$(count failed "$tmp/results")
	skipped=$(count skipped "$tmp/results")
	notrun=$(count notrun "$tmp/results")
	echo "==="
	awk '$2 == "failed" { print "failed: " $1 " " $3 }
		$2 == "skipped" { print "skipped: " $1 " " $3 }
		$2 == "notrun" { print "not run: " $1 " " $3 ", since " $4 " failed" }' "$tmp/results"
	if [ "${CI:-}" = true ] && [ "$skipped" -ne 0 ]; then
		echo "under CI nothing may be skipped"
		failed=$((failed + skipped))
		skipped=0
	fi
	summary="$passed passed, $failed failed, $skipped skipped"
	[ "$notrun" -eq 0 ] || summary="$summary, $notrun not run"
	echo "$summary"
	[ "$failed" -eq 0 ] && [ "$notrun" -eq 0 ]
}

# stop STATUS: on an interrupt, ends every group: SIGTERM to all of it,
# which the test scripts trap to end their virtual machines and containers,
# while its leader, ctest or cmake, is held stopped: dead, it would leave
# its children's output without a reader, and a script's first line on
# stderr would kill it by SIGPIPE before its cleanup ran. What is left after
# 20 seconds is killed; then the leaders go on to their own SIGTERM, and it
# tells what ran.
stop() {
	trap '' HUP INT TERM
	echo "=== interrupted${current:+ in $current}: ending its tests"
	groups=""
	for f in "$tmp"/group.*; do
		[ ! -f "$f" ] || groups="$groups ${f##*.}"
	done
	# A leader must have stopped before the signal reaches it too: the
	# kernel hands a process its lower-numbered SIGTERM before SIGSTOP.
	for g in $groups; do
		kill -STOP "$g" 2>/dev/null || true
		i=0
		while [ $i -lt 50 ]; do
			case $(ps -o stat= -p "$g") in
			'' | T* | Z*) break ;;
			esac
			sleep 0.1
			i=$((i + 1))
		done
		kill -TERM "-$g" 2>/dev/null || true
	done
	i=0
	while [ $i -lt 20 ]; do
		left=$(ps -A -o pgid=,pid=,stat= | awk -v groups=" $groups " \
			'index(groups, " " $1 " ") && $1 != $2 && $3 !~ /^Z/ { print $1 }' | sort -u)
		[ -n "$left" ] || break
		sleep 1
		i=$((i + 1))
	done
	for g in $left; do
		echo "process group $g still runs after 20 s: killed"
		kill -KILL "-$g" 2>/dev/null || true
	done
	for g in $groups; do
		kill -CONT "$g" 2>/dev/null || true
	done
	if [ -n "$board" ]; then
		wait "$board_pid" || true
		cat "$tmp/board.log"
		# What it finished, if it finished: an ended ctest leaves no record.
		grep -v ' ctest(no-results)$' "$tmp/$board" >>"$tmp/results" 2>/dev/null || true
	fi
	reap
	summary || true
	echo "interrupted: not every test ran"
	exit "$1"
}
# leftovers: what the suite started and still runs, one "PID COMMAND" a
# line. The scan itself runs without the mark.
leftovers() {
	# shellcheck disable=SC2016 # expanded by the inner shell
	env -u CONSOLE_REDIRECT_RUN sh -c '
		for e in /proc/[0-9]*/environ; do
			p=${e#/proc/} p=${p%/environ}
			[ "$p" != "$1" ] && grep -qzx "CONSOLE_REDIRECT_RUN=$2" "$e" 2>/dev/null &&
				ps -o pid=,args= -p "$p" | cut -c 1-200
		done' sh $$ "$tmp" || true
}
# The end of a run: what is still running a few seconds on, as ended
# tests' processes finish ending, is named, counted as a failure and ended,
# so that the machine is left as it was found.
reap() {
	i=0
	while left=$(leftovers) && [ -n "$left" ] && [ $i -lt 10 ]; do
		sleep 0.5
		i=$((i + 1))
	done
	[ -n "$left" ] || return 0
	printf 'still running after its test:\n%s\n' "$left"
	echo "all failed still-running" >>"$tmp/results"
	# shellcheck disable=SC2046 # one word per process
	kill -KILL $(printf '%s\n' "$left" | awk '{ print $1 }') 2>/dev/null || true
}

interrupted() {
	if [ -n "$starting" ]; then
		pending=$1
	else
		stop "$1"
	fi
}
trap 'interrupted 129' HUP
trap 'interrupted 130' INT
trap 'interrupted 143' TERM

board='' current=''
for p in $presets; do
	echo "=== $p"
	current=$p
	if ! group cmake --preset "$p" >"$tmp/configure" 2>&1; then
		cat "$tmp/configure"
		echo "$p failed configure" >>"$tmp/results"
		continue
	fi
	if ! group cmake --build --preset "$p" --parallel "$jobs"; then
		echo "$p failed build" >>"$tmp/results"
		continue
	fi
	# -LE replaces the preset's exclusion, so that the package builds and
	# the architecture matrix run too; the board layer runs below.
	tests "$p" -LE '^board$'
	cat "$tmp/$p" >>"$tmp/results"
	echo "$p: $(tally "$tmp/$p")"
	# The board VM's run is mostly the emulated board's own pace and sshd's
	# timers, so it goes on beside the next presets. Its fixtures from the
	# tree's run stand: the package is not built again.
	if [ -z "$board" ] && ctest --preset "$p" -N -L '^board$' -LE 'x^' | grep -q ' Test *#'; then
		board=$p
		tests "$p" -L '^board$' -LE 'x^' -FS '^package$' >"$tmp/board.log" 2>&1 &
		board_pid=$!
	fi
done
current=''
if [ -n "$board" ]; then
	echo "=== $board, board layer"
	current="$board, board layer"
	wait "$board_pid" || true
	b=$board
	board=''
	cat "$tmp/board.log"
	cat "$tmp/$b" >>"$tmp/results"
	echo "$b board: $(tally "$tmp/$b")"
fi
reap
summary

#!/bin/sh
# What the ssh and board roads share, sourced by tests/ssh/run.sh and
# tests/board/run.sh: the work directory and its cleanup, qemu's boot on a
# free port, the host's ssh client configuration, the steps' lines, the
# interactive logins, the timed login and the waits, which follow the
# pace of the boot.
# The caller defines boot, which starts qemu, sets qemu to its pid and port
# to its forwarded port, and fails with qemu empty when qemu has exited;
# and remote, which runs the harness's commands in the VM.

# The host's tools read the VM's output the same way in every locale.
LC_ALL=C
export LC_ALL

road='' qemu='' port='' pids=''

# road_setup NAME WORK REF_MS: the road NAME, which its own lines start
# with; an empty work directory, WORK as an absolute path in work, removed
# at the end with every process the road started; and the time a new login
# takes on the project's machine, the pace its waits are given at.
road_setup() {
	road=$1 ref_ms=$3
	# ssh reads its standard input even for a command that needs none.
	exec </dev/null
	rm -rf "$2"
	mkdir -p "$2"
	work=$(cd "$2" && pwd)
	trap road_cleanup EXIT
	trap 'exit 1' HUP INT TERM
}
road_cleanup() {
	# A number whose process has ended and been reaped may be another's
	# now, on a busy machine within minutes: only this shell's children
	# are signalled. A stopped client only dies once it runs again.
	for pid in $pids $qemu; do
		[ "$(ps -o ppid= -p "$pid" | tr -d ' ')" = "$$" ] || continue
		kill -CONT "$pid" 2>/dev/null || true
		kill "$pid" 2>/dev/null || true
	done
	wait
	rm -rf "$work"
}

# road_boot: runs boot until qemu starts; a port already taken makes qemu
# fail at once, and another random one is tried.
road_boot() {
	tries=0
	until boot; do
		tries=$((tries + 1))
		if [ -n "$qemu" ] || [ "$tries" -ge 5 ] || ! grep -q hostfwd "$work/qemu.err"; then
			echo "$road: qemu did not start, or the VM did not come up" >&2
			cat "$work/qemu.err" >&2
			tr -d '\r' <"$work/serial" | tail -n 60 >&2
			exit 1
		fi
	done
}
# A port for qemu's forward to try.
random_port() {
	echo $(($(od -An -N2 -tu2 /dev/urandom) % 30000 + 20000))
}

# ssh_config USER KNOWN_HOSTS ALIAS [OPTION...]: the client's configuration
# for the host vm, logging in as USER to the VM's port, with the host key
# known as ALIAS in KNOWN_HOSTS; no file of the user's is read or written.
# Each login's terminal is the type a user's terminal emulator gives, so
# that what runs in it (tmux) behaves as for a user, whatever the caller's
# TERM.
ssh_config() {
	{
		printf '%s\n' 'Host vm' '	HostName 127.0.0.1' "	Port $port" "	User $1" "	HostKeyAlias $3" \
			"	UserKnownHostsFile $2" '	GlobalKnownHostsFile /dev/null' '	StrictHostKeyChecking yes' \
			'	UpdateHostKeys no' "	IdentityFile $work/id" '	IdentitiesOnly yes' '	IdentityAgent none' \
			'	BatchMode yes' '	ControlPath none' '	ConnectTimeout 30' '	LogLevel ERROR' \
			'	SetEnv TERM=xterm-256color'
		shift 3
		for option; do
			printf '\t%s\n' "$option"
		done
	} >"$work/ssh_config"
}
# A command over a connection of its own, which ends with it.
fresh() {
	timeout "$(scaled 60)" ssh -F "$work/ssh_config" vm "$@"
}

n=0
passed() {
	echo "$n"
}
ok() {
	n=$((n + 1))
	echo "ok $n - $1"
}
# fail WHAT [FILE...]: the step failed; the end of each FILE shows why.
fail() {
	n=$((n + 1))
	echo "not ok $n - $1"
	shift
	for f; do
		echo "--- $f" | sed "s|$work/||"
		tr -d '\r' <"$f" | tail -n 60
	done
	exit 1
}

# FILE as a terminal shows its lines: without carriage returns and the
# controls a shell sends that show nothing (bracketed paste, the window's
# title); colours stay, as they are part of what a user reads.
clean() {
	tr -d '\r' <"$1" | sed -e 's/\x1b\[[0-9;?]*[a-ln-zA-Z]//g' -e 's/\x1b\][^\x07]*\x07//g'
}

# The road's waits are given in seconds as on the project's machine, where
# a new login takes ref_ms, and scaled by how much slower this boot's
# logins have been: the emulated machine's pace follows the host's load.
# slow is that factor in thousandths, never below 1000.
slow=1000
# paced MS: a login took MS milliseconds; the waits follow the slowest.
paced() {
	[ $(($1 * 1000 / ref_ms)) -le "$slow" ] || slow=$(($1 * 1000 / ref_ms))
}
# scaled SECONDS: SECONDS at the reference pace, at this boot's.
scaled() {
	echo $((($1 * slow + 999) / 1000))
}

# poll SECONDS WHAT CMD...: runs CMD until it succeeds, every fifth of a
# second, for up to SECONDS at the reference pace; when it never does, it
# says what it waited for and how long, and is false.
poll() {
	poll_limit=$(scaled "$1") poll_what=$2 poll_start=$(date +%s)
	shift 2
	until "$@"; do
		if [ $(($(date +%s) - poll_start)) -ge "$poll_limit" ]; then
			echo "# waited $(($(date +%s) - poll_start)) s (limit $poll_limit s) for $poll_what"
			return 1
		fi
		sleep 0.2
	done
}

# login: one new login over a connection of its own, timed in
# milliseconds into t; the road's waits follow it.
login() {
	t='' login_start=$(date +%s%N)
	timeout "$(scaled 60)" ssh -F "$work/ssh_config" vm true || return 1
	t=$((($(date +%s%N) - login_start) / 1000000))
	paced "$t"
}

# has FILE ERE COUNT: FILE, cleaned, has COUNT lines matching ERE.
has() {
	[ "$(clean "$1" | grep -cE "$2")" -ge "$3" ]
}
# await FILE ERE [SECONDS [COUNT]]: waits up to SECONDS (default 30) until
# FILE, cleaned, has COUNT (default 1) lines matching ERE.
await() {
	poll "${3:-30}" "${4:-1} line(s) matching '$2' in $(basename "$1")" has "$1" "$2" "${4:-1}"
}

# gone_pts PTS: the harness sees no PTS in the VM.
gone_pts() {
	remote "! test -e $1"
}

# session NAME USER: opens an interactive login NAME on a pty as USER; its
# output goes to $work/NAME.out, and "typein NAME LINE" types a line into
# it. "leave NAME" types exit and closes its input. The client's pid is in
# client_NAME.
session() {
	mkfifo "$work/$1.in"
	: >"$work/$1.out"
	ssh -tt -F "$work/ssh_config" -l "$2" vm <"$work/$1.in" >"$work/$1.out" 2>&1 &
	pids="$pids $!"
	eval "client_$1=\$!"
	# Holds the fifo open between lines, so that the client never reads
	# the end of its input; and for reading too, so that a line typed
	# into a session whose client has gone neither waits for a reader nor
	# dies of SIGPIPE: the step's wait for what it typed fails instead.
	sleep 2147483647 1<>"$work/$1.in" &
	pids="$pids $!"
	eval "holder_$1=\$!"
}
typein() {
	printf '%s\n' "$2" >"$work/$1.in"
}
leave() {
	typein "$1" exit
	eval "kill \$holder_$1"
}

#!/bin/sh
# What the ssh and board roads share, sourced by tests/ssh/run.sh and
# tests/board/run.sh: the work directory and its cleanup, qemu's boot on a
# free port, the host's ssh client configuration, the steps' lines and the
# markers they write, the interactive logins, the timed login and the
# waits, which follow the pace of the boot.
# The caller defines boot, which starts qemu, sets qemu to its pid and port
# to its forwarded port, and waits with qemu_up until the VM is ready; and
# remote, which runs the harness's commands in the VM.
# A helper that finds something prints it, for the step to take with
# $(...). ok, fail and session change this shell's own state (the steps'
# count, the processes to end), so they, and the helpers that call them,
# never run in a $(...); the pace and the markers' count are kept in
# files, which a helper there updates. set -e stops nothing in a function
# run under if, || or &&, so such a helper chains its commands with &&.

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
	# A wait that gives up says so on descriptor 3, the road's output, so
	# that the note is seen from a helper whose output a $(...) takes.
	exec 3>&1
	rm -rf "$2"
	mkdir -p "$2"
	work=$(cd "$2" && pwd)
	echo 1000 >"$work/pace"
	echo 0 >"$work/marks"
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
# qemu_up SECONDS WHAT CMD...: waits as poll does until CMD succeeds, while
# qemu runs. When qemu exits first, it is reaped and qemu emptied, so that
# road_boot knows it did not start, and the wait is false.
qemu_up() {
	up_limit=$1 up_what=$2
	shift 2
	poll "$up_limit" "$up_what" up_or_exited "$@" || return 1
	kill -0 "$qemu" 2>/dev/null && return 0
	# Why it exited is in qemu.err, which road_boot shows; its status
	# adds nothing.
	wait "$qemu" || true
	qemu=''
	return 1
}
# up_or_exited CMD...: qemu has exited, or CMD succeeds.
up_or_exited() {
	! kill -0 "$qemu" 2>/dev/null || "$@"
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

# next_mark: a number no marker line of this road has had yet, so that a
# step's lines are told from every other's.
next_mark() {
	read -r marks <"$work/marks" && marks=$((marks + 1)) && echo "$marks" >"$work/marks" && echo "$marks"
}

# as_seen FILE: FILE's lines as a terminal shows them: without carriage
# returns and the controls a shell sends that show nothing (bracketed
# paste, the window's title); colours stay, as they are part of what a user
# reads.
as_seen() {
	tr -d '\r' <"$1" | sed -e 's/\x1b\[[0-9;?]*[a-ln-zA-Z]//g' -e 's/\x1b\][^\x07]*\x07//g'
}

# The road's waits are given in seconds as on the project's machine, where
# a new login takes ref_ms, and scaled by how much slower this boot's
# logins have been: the emulated machine's pace follows the host's load.
# $work/pace holds that factor in thousandths, never below 1000.
# paced MS: a login took MS milliseconds; the waits follow the slowest.
paced() {
	read -r slow <"$work/pace" &&
		if [ $(($1 * 1000 / ref_ms)) -gt "$slow" ]; then
			echo $(($1 * 1000 / ref_ms)) >"$work/pace"
		fi
}
# scaled SECONDS: SECONDS at the reference pace, at this boot's.
scaled() {
	read -r slow <"$work/pace" && echo $((($1 * slow + 999) / 1000))
}

# poll SECONDS WHAT CMD...: runs CMD until it succeeds, every fifth of a
# second, for up to SECONDS at the reference pace; when it never does, it
# says what it waited for and how long, and is false.
poll() {
	poll_limit=$(scaled "$1") && poll_start=$(date +%s) || return 1
	poll_what=$2
	shift 2
	until "$@"; do
		if [ $(($(date +%s) - poll_start)) -ge "$poll_limit" ]; then
			echo "# waited $(($(date +%s) - poll_start)) s (limit $poll_limit s) for $poll_what" >&3
			return 1
		fi
		sleep 0.2 || return 1
	done
}

# timed_login: one new login over a connection of its own; prints how many
# milliseconds it took, which the road's waits follow from then on.
timed_login() {
	login_start=$(date +%s%N) &&
		timeout "$(scaled 60)" ssh -F "$work/ssh_config" vm true &&
		login_ms=$((($(date +%s%N) - login_start) / 1000000)) &&
		paced "$login_ms" && echo "$login_ms"
}

# has FILE ERE COUNT: FILE, as seen, has COUNT lines matching ERE.
has() {
	[ "$(as_seen "$1" | grep -cE "$2")" -ge "$3" ]
}
# await FILE ERE [SECONDS [COUNT]]: waits up to SECONDS (default 30) until
# FILE, as seen, has COUNT (default 1) lines matching ERE.
await() {
	poll "${3:-30}" "${4:-1} line(s) matching '$2' in $(basename "$1")" has "$1" "$2" "${4:-1}"
}

# gone_pts PTS: the harness sees no PTS in the VM.
gone_pts() {
	remote "! test -e $1"
}

# session NAME USER: opens an interactive login NAME on a pty as USER; its
# output goes to $work/NAME.out, and "typein NAME LINE" types a line into
# it. "log_out NAME" types exit and closes its input. The client's pid is
# in $work/NAME.client.
session() {
	mkfifo "$work/$1.in"
	: >"$work/$1.out"
	ssh -tt -F "$work/ssh_config" -l "$2" vm <"$work/$1.in" >"$work/$1.out" 2>&1 &
	pids="$pids $!"
	echo "$!" >"$work/$1.client"
	# Holds the fifo open between lines, so that the client never reads
	# the end of its input; and for reading too, so that a line typed
	# into a session whose client has gone neither waits for a reader nor
	# dies of SIGPIPE: the step's wait for what it typed fails instead.
	sleep 2147483647 1<>"$work/$1.in" &
	pids="$pids $!"
	echo "$!" >"$work/$1.holder"
}
typein() {
	printf '%s\n' "$2" >"$work/$1.in"
}
log_out() {
	typein "$1" exit && kill "$(cat "$work/$1.holder")"
}

#!/bin/sh
# Resumes the cached Debian 12 or 13 armhf system as image.sh saved it after
# its boot by its own systemd, installs the package with apt as a board user
# does, runs the package's DEP-8 tests on it with autopkgtest (dep8.sh),
# and walks the roads of the manual over OpenSSH as a user in group
# sudo, with Debian's own sudoers: on, off, journald's and a unit's lines as
# the terminal shows them, logout, busy, sudo-rs where Debian has it, sudo -s
# and su -c, the three recipes (tmux, and screen; script(1) to a file;
# journald's drop-in), the stall of a terminal that stops reading, the
# documented way to end it and sshd's, and the system's health after.
# usage: run.sh IMAGE_SH RELEASE DEBDIR WORKDIR
# where IMAGE_SH is image.sh, which board.image-RELEASE has run already.
set -eu
release=$2 debdir=$3 work=$4
here=$(dirname "$0")
status=0
image=$(sh "$1" "$release") || status=$?
[ "$status" -eq 0 ] || exit "$status"

# shellcheck source=/dev/null # lint reads it on its own
. "$here/../shared/fail.sh"
says board:

# What differs between the releases as a user sees it: how journald's
# forwarded lines look on the terminal (EREs around a notice's text and a
# warning's), and the sudo implementations that Debian installs.
esc=$(printf '\033')
case $release in
bookworm)
	# systemd 252 forwards plain text.
	notice='' warning='' normal='' sudos=sudo
	;;
trixie)
	# systemd 257 colours a line by its priority: bold for a notice,
	# yellow for a warning, red for an error, then resets.
	notice="$esc\\[0;1;39m" warning="$esc\\[0;1;38:5:185m" normal="$esc\\[0m" sudos='sudo sudo-rs'
	;;
*)
	say "no such release: $release"
	exit 2
	;;
esac

set -- "$debdir"/console-redirect_*_armhf.deb
if [ $# -ne 1 ] || [ ! -f "$1" ]; then
	fail "want one console-redirect_*_armhf.deb in $debdir, found: $*"
fi
deb=$1
for f in vmlinuz initrd.img root.img state known_hosts kernel id id.pub; do
	[ -s "$image/$f" ] || fail "no $f in $image; board.image-$release makes it"
done

# From here on, fail is the road's: the step's not ok line.
# shellcheck source=/dev/null # lint reads it on its own
. "$here/../shared/road.sh"
# A login takes about a second on the project's machine.
road_setup board "$work" 1000

start=$(date +%s)
now() {
	echo $(($(date +%s) - start))
}
# The saved system takes the cache's key, which ssh wants as the user's own.
cp "$image/id" "$work/id"
chmod 600 "$work/id"

# The board as image.sh saved it, running: the image is only read, and the
# run's writes go to a snapshot qemu drops.
boot() {
	port=$(random_port) && : >"$work/serial" && rm -f "$work/resuming" || return 1
	# In this script's process group, which a signal to the group ends.
	timeout --foreground 1500 sh "$here/qemu.sh" "$image" "$work/serial" "$port" snapshot=on -monitor none \
		-incoming "exec:: >'$work/resuming' && cat '$image/state'" 2>"$work/qemu.err" &
	qemu=$!
	# qemu has bound its port once it reads the saved state.
	qemu_up 30 "qemu to read the saved state" test -e "$work/resuming"
}
road_boot
ssh_config user "$image/known_hosts" board-vm

# The harness's own commands share one connection, so that each costs no
# new login; the road's logins each make their own.
remote() {
	timeout "$(scaled 60)" ssh -F "$work/ssh_config" -S "$work/mux" vm "$@"
}

# type_marked NAME CMD: types CMD into session NAME between the lines of a
# new marker, and prints the marker.
type_marked() {
	m=$(next_mark) && typein "$1" "echo board-\"\"begin-$m; $2; echo board-\"\"back-$m" && echo "$m"
}
# marked_lines NAME MARK: waits until session NAME shows the end of what
# type_marked typed as MARK, writes the lines between, as seen, to a file,
# and prints its name.
marked_lines() {
	await "$work/$1.out" "^board-back-$2\$" &&
		as_seen "$work/$1.out" | sed -n "/^board-begin-$2\$/,/^board-back-$2\$/p" >"$work/$1.$2" &&
		echo "$work/$1.$2"
}

# elevate NAME SUDO: types "SUDO console_redirect on" into session NAME;
# prints the session's terminal and the one the tool names, on one line.
# True when granted and SUDO has no complaint.
elevate() {
	m=$(type_marked "$1" "tty; $2 console_redirect on") && lines=$(marked_lines "$1" "$m") &&
		own=$(grep -x '/dev/pts/[0-9]*' "$lines" || true) &&
		pts=$(sed -n 's|^tty_name: ||p' "$lines") &&
		[ -n "$own" ] && [ -n "$pts" ] && grep -qx 'ioctl TIOCCONS: Success' "$lines" &&
		! grep -qE '^sudo(-rs)?: ' "$lines" && echo "$own $pts"
}
# sudo_on NAME [SUDO]: "SUDO console_redirect on" (sudo by default; empty
# in a root shell) in session NAME; prints the terminal the tool names,
# true when that is the session's own and the request is granted.
sudo_on() {
	terminals=$(elevate "$1" "${2-sudo}") && [ "${terminals% *}" = "${terminals#* }" ] &&
		echo "${terminals#* }"
}

# sudo_off NAME [SUDO]: types "SUDO console_redirect off" (default sudo)
# into session NAME; true when it has run and is granted.
sudo_off() {
	m=$(type_marked "$1" "${2:-sudo} console_redirect off") && lines=$(marked_lines "$1" "$m") &&
		grep -qx 'ioctl TIOCCONS: Success' "$lines"
}

# console_write: writes a new marker line to /dev/console from a command
# without a pty, as the manual shows it, and prints it.
console_write() {
	mark=board-$(next_mark) && remote "echo $mark | sudo tee /dev/console >/dev/null" && echo "$mark"
}

# reaches FILE: a new console write reaches FILE (a session's output), and
# not the serial line.
reaches() {
	mark=$(console_write) && await "$1" "$mark\$" && ! grep -q "$mark" "$work/serial"
}

# returns [NAME]: a new console write reaches the serial line; with a
# session NAME, not that session: the end line typed after it shows that
# none is on its way there.
returns() {
	mark=$(console_write) && await "$work/serial" "^$mark\$" || return 1
	[ -n "${1-}" ] || return 0
	end=$(next_mark) && typein "$1" "echo board-\"\"end-$end" &&
		await "$work/$1.out" "^board-end-$end\$" && ! grep -q "$mark" "$work/$1.out"
}

# sshd listens before the network is set up, and the first tries find nothing.
sshd_answers() {
	kill -0 "$qemu" 2>/dev/null ||
		fail "the VM's sshd answers with the image's host key: qemu has exited" "$work/qemu.err" "$work/serial"
	fresh true 2>"$work/ssh.err"
}
poll 300 "the VM's sshd to answer" sshd_answers ||
	fail "the VM's sshd answers with the image's host key" "$work/ssh.err" "$work/serial"
boot_s=$(now)
ssh -F "$work/ssh_config" -M -S "$work/mux" -N vm 2>"$work/mux.err" &
pids="$pids $!"
mux_open() {
	ssh -F "$work/ssh_config" -S "$work/mux" -O check vm 2>/dev/null
}
poll 20 "the harness's connection to open" mux_open || fail "the harness's connection opens" "$work/mux.err"
# The time is only shown; without it the last line says "?".
remote 'systemd-analyze time' >"$work/analyze" 2>&1 || true
systemd_s=$(sed -n 's/ *$//; s/^Startup finished in .* = //p' "$work/analyze")
# The saved clock is as old as the image; logs and timestamps want today.
remote "sudo date -s @$(date +%s.%N) >/dev/null" || fail "the resumed board's clock is set"
ok "the board as saved after its boot by systemd (Debian's $(cat "$image/kernel")) resumes, and sshd answers with the image's host key ($boot_s s)"

name=$(basename "$deb")
remote "cat >$name" <"$deb" || fail "the package is copied in over ssh"
remote "sudo apt-get install -y ./$name" >"$work/apt.out" 2>&1 ||
	fail "apt-get install ./$name installs it" "$work/apt.out"
[ "$(remote "dpkg-query -W -f '\${Status}' console-redirect")" = "install ok installed" ] ||
	fail "apt-get install ./$name installs it" "$work/apt.out"
ok "apt-get install ./$name installs it"

# autopkgtest runs the package's own tests on the board, where redirect has
# the machine of its own that it needs; the board is left as it was.
sh "$here/dep8.sh" "$work/ssh_config" "$deb" "$here/../.." "$work/dep8" ||
	fail "autopkgtest runs refusals and redirect on the board with the built package, and both pass"
ok "autopkgtest runs refusals and redirect on the board with the built package, and both pass"

# remote_until FILE ERE WHAT CMD: runs the harness command CMD into FILE,
# for up to 10 s, until FILE has a line matching ERE; else fails WHAT.
remote_until() {
	poll 10 "$4 to print a line matching '$2'" remote_into "$1" "$4" "$2" || fail "$3" "$1" "$work/serial"
}
remote_into() {
	remote "$2" >"$1" 2>&1 && grep -qE "$3" "$1"
}
# shows_console FILE CMD END WHAT: a new console write reaches the window
# that the harness command CMD copies into FILE, as a line that starts with
# it and then matches the ERE END, and not the serial line; else fails
# WHAT.
shows_console() {
	mark=$(console_write) || fail "$4 (its console write is made)"
	remote_until "$1" "^$mark$3" "$4" "$2"
	! grep -q "$mark" "$work/serial" || fail "$4" "$1" "$work/serial"
}
# A login takes this long with the console on the serial line; the recipes
# must not make it longer.
baseline=0
for try in 1 2 3; do
	t=$(timed_login) || fail "a new login works"
	{ [ "$try" -eq 1 ] || [ "$t" -lt "$baseline" ]; } && baseline=$t
done

session u user
pts=$(sudo_on u) || fail "sudo console_redirect on names the session's own terminal and is granted" "$work/u.out"
ok "sudo console_redirect on names the session's own terminal, $pts, and is granted"
reaches "$work/u.out" ||
	fail "a console write from another ssh command reaches the session, not the serial line" \
		"$work/u.out" "$work/serial"
ok "a console write from another ssh command reaches the session, not the serial line"

remote "sudo systemd-run -q --wait -p StandardOutput=tty -p TTYPath=/dev/console echo board-unit" ||
	fail "a unit with StandardOutput=tty, TTYPath=/dev/console runs"
{ await "$work/u.out" 'board-unit$' && ! grep -q board-unit "$work/serial"; } ||
	fail "a unit's console output reaches the session" "$work/u.out" "$work/serial"
ok "a unit's console output (StandardOutput=tty, TTYPath=/dev/console) reaches the session"

# The journald recipe, as the manual gives it. Its lines are read as the
# session's terminal gets them, with journald's colours where it adds them.
remote "sudo mkdir -p /etc/systemd/journald.conf.d && printf '%s\n' '[Journal]' 'ForwardToConsole=yes' 'TTYPath=/dev/console' 'MaxLevelConsole=info' | sudo tee /etc/systemd/journald.conf.d/console.conf >/dev/null && sudo systemctl restart systemd-journald" ||
	fail "journald's drop-in is written and journald restarted"
remote "logger board-log && logger -p user.warning board-warn" ||
	fail "with journald's drop-in, logger sends a notice and a warning"
# A forwarded line may follow the prompt on the terminal's line.
{ await "$work/u.out" "\[ *[0-9.]+\] user\[[0-9]+\]: ${notice}board-log$normal\$" &&
	await "$work/u.out" "\[ *[0-9.]+\] user\[[0-9]+\]: ${warning}board-warn$normal\$" &&
	! grep -q 'board-log\|board-warn' "$work/serial"; } ||
	fail "with journald's drop-in, logger's lines reach the session" "$work/u.out" "$work/serial"
case $release in
bookworm) shown='as plain text' ;;
trixie) shown="coloured: a notice ESC[0;1;39m, a warning ESC[0;1;38:5:185m, then ESC[0m" ;;
esac
ok "with journald's drop-in (ForwardToConsole=yes, TTYPath=/dev/console), logger's lines reach the session, $shown"

sudo_off u || fail "sudo console_redirect off is granted" "$work/u.out"
returns u || fail "sudo console_redirect off gives the console back to the serial line" "$work/u.out" "$work/serial"
ok "sudo console_redirect off gives the console back to the serial line"

pts=$(sudo_on u) || fail "on again in the same session" "$work/u.out"
log_out u
poll 15 "$pts to go" gone_pts "$pts" || fail "logging out ends the session and $pts goes" "$work/u.out"
returns || fail "after logout the next console write reaches the serial line" "$work/serial"
ok "logging out ends it: the next console write reaches the serial line"

session v user
pts=$(sudo_on v) || fail "a second login's sudo console_redirect on is granted" "$work/v.out"
reaches "$work/v.out" || fail "the second login takes the console" "$work/v.out" "$work/serial"
ok "a second login's sudo console_redirect on is granted and takes the console"

# The tool refuses with a status of its own; what it prints is checked.
timeout "$(scaled 60)" ssh -tt -F "$work/ssh_config" vm 'sudo console_redirect on' >"$work/busy.out" 2>&1 || true
as_seen "$work/busy.out" | grep -qx 'ioctl TIOCCONS: Device or resource busy' ||
	fail "from another session it is busy" "$work/busy.out"
reaches "$work/v.out" || fail "and the console stays with the second login" "$work/v.out" "$work/serial"
ok "from another session: ioctl TIOCCONS: Device or resource busy; the console stays put"
sudo_off v || fail "the second login's sudo console_redirect off is granted" "$work/v.out"
returns v || fail "the second login gives it back" "$work/v.out" "$work/serial"

# sudo-rs reads the same sudoers files, the package's line among them.
if [ "$sudos" != sudo ]; then
	pts=$(sudo_on v sudo-rs) ||
		fail "sudo-rs console_redirect on names the session's own terminal and is granted" "$work/v.out"
	reaches "$work/v.out" ||
		fail "sudo-rs: a console write after sudo-rs has exited reaches the session" "$work/v.out" "$work/serial"
	sudo_off v sudo-rs || fail "sudo-rs console_redirect off is granted" "$work/v.out"
	returns v || fail "sudo-rs console_redirect off gives the console back" "$work/v.out" "$work/serial"
	ok "sudo-rs console_redirect on names the session's own terminal, $pts, the redirection lasts after it exits, and off gives it back"
fi

# session_tty NAME: prints the terminal of the shell in session NAME.
session_tty() {
	m=$(next_mark) &&
		typein "$1" "echo board-\"\"tty-$m \$(tty)" &&
		await "$work/$1.out" "^board-tty-$m /dev/pts/[0-9]+\$" &&
		as_seen "$work/$1.out" | sed -n "s|^board-tty-$m \(/dev/pts/[0-9]*\)\$|\1|p"
}

# The manual's sudo -s: console_redirect on in sudo's shell names sudo's
# terminal and lasts as long as that shell, whose output sudo copies to
# the session.
session w user
tty=$(session_tty w) || fail "sudo -s: the session's terminal is known" "$work/w.out"
typein w 'sudo -s'
{ pts=$(sudo_on w '') && [ "$pts" != "$tty" ]; } ||
	fail "sudo -s: console_redirect on in that shell names sudo's terminal, not the session's, and is granted" "$work/w.out"
reaches "$work/w.out" ||
	fail "sudo -s: while that shell lasts, a console write reaches the session" "$work/w.out" "$work/serial"
typein w exit
returns w || fail "sudo -s: leaving that shell gives the console back to the serial line" "$work/w.out" "$work/serial"
ok "sudo -s, then console_redirect on: it names sudo's terminal, $pts, not $tty; console writes reach the session until the shell is left, then the serial line"
log_out w

# The manual's su -c, which needs root's password; the road's writes are
# dropped with the run.
remote "echo root:board-root | sudo chpasswd" || fail "su: root is given a password"
session x user
tty=$(session_tty x) || fail "su -c: the session's terminal is known" "$work/x.out"
m=$(type_marked x "su -c '/usr/sbin/console_redirect on'") || fail "su -c: it is typed" "$work/x.out"
await "$work/x.out" '^Password: ' || fail "su -c: su asks for root's password" "$work/x.out"
typein x board-root
lines=$(marked_lines x "$m") || fail "su -c: su returns" "$work/x.out"
pts=$(sed -n 's|^tty_name: ||p' "$lines")
{ [ "$pts" = "$tty" ] && grep -qx 'ioctl TIOCCONS: Success' "$lines"; } ||
	fail "su -c '/usr/sbin/console_redirect on' names the session's own terminal and is granted" "$work/x.out"
reaches "$work/x.out" ||
	fail "su -c: a console write after su has returned reaches the session" "$work/x.out" "$work/serial"
sudo_off x || fail "su -c: sudo console_redirect off is granted" "$work/x.out"
returns x || fail "su -c: off gives the console back to the serial line" "$work/x.out" "$work/serial"
ok "su -c '/usr/sbin/console_redirect on' names the session's own terminal, $pts, and the redirection lasts after su returns"
log_out x


# flood TAG: sends 3000 journald-forwarded lines tagged TAG; prints how many
# seconds they took, true when every one is sent within flood_s, as a
# stalled console writer would not.
flood() {
	flood_start=$(date +%s) || return 1
	if timeout "$flood_s" ssh -F "$work/ssh_config" -S "$work/mux" vm \
		"seq 3000 | sed 's/^/$1 /' | logger -t board-flood && echo $1 done" >"$work/$1.flood" 2>&1 &&
		grep -qx "$1 done" "$work/$1.flood"; then
		echo $(($(date +%s) - flood_start))
	else
		echo "# the $1 flood did not finish: waited $(($(date +%s) - flood_start)) s (limit $flood_s s)" >&3
		return 1
	fi
}

# The recipes run the tool on a terminal of their own, not sudo's, so they
# must work as well for a copied file that has no sudoers line.
remote 'sudo mv /etc/sudoers.d/console-redirect /root/' ||
	fail "the package's sudoers file is moved aside for the recipes"

# Without it, sudo-rs runs the tool on a terminal of its own, as sudo does.
if [ "$sudos" != sudo ]; then
	{ terminals=$(elevate v sudo-rs) && own=${terminals% *} pts=${terminals#* } &&
		[ "$pts" != "$own" ]; } ||
		fail "without the package's sudoers file, sudo-rs runs the tool on a terminal of its own" "$work/v.out"
	returns v ||
		fail "so the redirection ends as sudo-rs exits: the next console write reaches the serial line" \
			"$work/v.out" "$work/serial"
	ok "without the package's sudoers file, sudo-rs names its own terminal, $pts, not $own, and the redirection ends as it exits"
fi
log_out v

# What the recipes' logins may take: twice a login with the console on the
# serial line and 2 s more, for a busy machine. The emulated board's pace
# follows the host's load, which on two cores shared with another board
# doubles a login's time from the start of the road to here, so the login
# to match is the slower of the first ones and one just before the recipes.
t=$(timed_login) || fail "a new login works"
[ "$t" -le "$baseline" ] || baseline=$t
limit=$((baseline * 2 + 2000))
# The flood's pace on this boot: 300 journald-forwarded lines, timed until
# the last reaches the serial line, where the console is now. The flood,
# ten times as many lines, may take eight times its share of that, for a
# host whose load changes, and a minute at least; a stalled writer never
# finishes.
burst=$(date +%s%N)
remote "seq 300 | sed 's/^/board-pace /' | logger -t board-pace" || fail "a burst of 300 journald lines is sent"
await "$work/serial" 'board-pace 300' 60 || fail "the burst's 300 journald-forwarded lines reach the serial line" "$work/serial"
burst=$((($(date +%s%N) - burst) / 1000000))
flood_s=$((burst * 10 * 8 / 1000 + 1))
[ "$flood_s" -ge 60 ] || flood_s=60

# The tmux recipe, verbatim; its ssh connection ends at once.
fresh "sudo tmux new-session -d -s console '/usr/sbin/console_redirect on; exec sleep infinity'" ||
	fail "the tmux recipe starts"
pane='sudo tmux capture-pane -p -S - -t console'
remote_until "$work/pane" '^ioctl TIOCCONS: Success$' "tmux: the tool is granted in the window" "$pane"
shows_console "$work/pane" "$pane" '$' "tmux: a console write after its ssh connection's end reaches the window"
ok "tmux, without the package's sudoers file: the window outlives its ssh connection and capture-pane shows the console write"

# Each flood is followed by a login, which must be no slower than the limit.
{ detached_flood=$(flood detached) && detached_t=$(timed_login) && [ "$detached_t" -le "$limit" ]; } ||
	fail "tmux, no client: 3000 journald-forwarded lines finish within $flood_s s and a login takes ${detached_t:-?} ms (limit $limit)" \
		"$work/detached.flood"
# An attached client whose ssh stops reading, as a suspended laptop's does.
: >"$work/attach.out"
ssh -tt -F "$work/ssh_config" vm 'sudo tmux attach -t console' >"$work/attach.out" 2>&1 &
attach=$!
pids="$pids $attach"
# The client draws the window, and its status line, once attached; the
# write after that is live.
await "$work/attach.out" '\[console\] 0:' 20 || fail "tmux attach draws the window" "$work/attach.out"
mark=$(console_write) || fail "tmux attach: a console write is made"
await "$work/attach.out" "$mark" 20 || fail "tmux attach shows the window live" "$work/attach.out"
kill -STOP "$attach" || fail "tmux attach: its client is stopped" "$work/attach.out"
{ attached_flood=$(flood attached) && attached_t=$(timed_login) && [ "$attached_t" -le "$limit" ]; } ||
	fail "tmux, attached client stopped: 3000 lines finish within $flood_s s and a login takes ${attached_t:-?} ms (limit $limit)" \
		"$work/attached.flood"
{ kill -CONT "$attach" && kill "$attach"; } || fail "tmux attach: its stopped client is ended" "$work/attach.out"
{ remote "$pane" >"$work/pane" 2>&1 && grep -q 'attached 3000$' "$work/pane"; } ||
	fail "tmux: the flood's last line is in the window" "$work/pane"
ok "tmux: 3000 journald-forwarded lines finish with no client, and with a stopped one, in $detached_flood and $attached_flood s (limit $flood_s s, 300 took $burst ms); logins take $detached_t and $attached_t ms (baseline $baseline)"
remote 'sudo tmux kill-session -t console' || fail "tmux kill-session ends it"
returns || fail "after tmux kill-session the console is back on the serial line" "$work/serial"
ok "sudo tmux kill-session -t console gives the console back to the serial line"

fresh "sudo screen -dmS console sh -c '/usr/sbin/console_redirect on; exec sleep infinity'" ||
	fail "the screen recipe starts"
hardcopy='sudo screen -S console -X hardcopy -h /tmp/screen.txt && sudo cat /tmp/screen.txt'
remote_until "$work/screen" '^ioctl TIOCCONS: Success *$' "screen: the tool is granted in the window" "$hardcopy"
# screen pads the window's lines with spaces.
shows_console "$work/screen" "$hardcopy" '' "screen: the window takes the console"
remote 'sudo screen -S console -X quit' || fail "screen quits"
returns || fail "after screen quits the console is back on the serial line" "$work/serial"
ok "screen: a detached window takes the console, hardcopy shows the write, quit gives it back"

# The script(1) recipe, verbatim, from a login that then ends.
timeout "$(scaled 60)" ssh -tt -F "$work/ssh_config" vm \
	"sudo setsid -f script -q -f -c '/usr/sbin/console_redirect on; exec sleep infinity' /var/log/console.log </dev/null >/dev/null 2>&1" \
	>"$work/script.out" 2>&1 || fail "the script recipe starts" "$work/script.out"
log='sudo cat /var/log/console.log'
remote_until "$work/console.log" 'ioctl TIOCCONS' "script: the tool's lines are in the file" "$log"
{ mark=$(console_write) && remote 'logger -p user.warning board-script'; } ||
	fail "script: after logout a console write and logger's warning are made"
remote_until "$work/console.log" 'board-script' "script: after logout a console write and journald's line are in the file" "$log"
cr=$(printf '\r')
{ grep -qx "tty_name: /dev/pts/[0-9]*$cr" "$work/console.log" &&
	grep -qx "ioctl TIOCCONS: Success$cr" "$work/console.log" && grep -qx "$mark$cr" "$work/console.log" &&
	grep -qE "^\[ *[0-9.]+\] user\[[0-9]+\]: ${warning}board-script$normal$cr\$" "$work/console.log" &&
	! grep -q "$mark\\|board-script" "$work/serial"; } ||
	fail "script: the file holds the tool's two lines, the write and journald's line as the terminal got them, each ending in CR LF" \
		"$work/console.log"
# The manual's way to read it without the terminal's codes.
remote "sudo sed 's/\x1b\[[0-9;:]*m//g; s/\r\$//' /var/log/console.log" >"$work/plain.log" 2>&1 ||
	fail "script: the manual's sed reads the file" "$work/plain.log"
{ grep -qE '^\[ *[0-9.]+\] user\[[0-9]+\]: board-script$' "$work/plain.log" &&
	! grep -q "$esc\|$cr" "$work/plain.log"; } ||
	fail "script: the manual's sed leaves plain lines" "$work/plain.log"
case $release in
bookworm) shown='journald lines plain' ;;
trixie) shown="journald's colour codes ($(tr -cd '\033' <"$work/console.log" | wc -c) ESC bytes)" ;;
esac
ok "script: after logout /var/log/console.log holds the tool's two lines, the console write and journald's, CR LF ends, $shown; the manual's sed leaves plain lines"

# The manual's way to have journald forward plain text.
remote "sudo mkdir -p /etc/systemd/system/systemd-journald.service.d && printf '%s\n' '[Service]' 'Environment=SYSTEMD_COLORS=0' | sudo tee /etc/systemd/system/systemd-journald.service.d/no-colour.conf >/dev/null && sudo systemctl daemon-reload && sudo systemctl restart systemd-journald" ||
	fail "journald's no-colour drop-in is written and journald restarted"
remote 'logger -p user.warning board-plain' || fail "with SYSTEMD_COLORS=0, logger sends a warning"
remote_until "$work/console.log" 'board-plain' "script: journald's line with SYSTEMD_COLORS=0 is in the file" "$log"
grep -qE "^\[ *[0-9.]+\] user\[[0-9]+\]: board-plain$cr\$" "$work/console.log" ||
	fail "with SYSTEMD_COLORS=0 in journald's environment, its forwarded line is plain" "$work/console.log"
ok "with SYSTEMD_COLORS=0 in journald's environment, its forwarded lines are plain"

remote "sudo /usr/sbin/console_redirect off && sudo pkill -f '^script .*/usr/sbin/console_redirect on'" \
	>"$work/off.out" 2>&1 || fail "script: off, then pkill of script" "$work/off.out"
returns || fail "script: off gives the console back to the serial line" "$work/serial"
script_gone() {
	remote "pgrep -a -f '^script .*/usr/sbin/console_redirect on' || echo board-none" >"$work/pgrep" 2>&1 &&
		grep -qx board-none "$work/pgrep"
}
poll 5 "script to end" script_gone || fail "script: pkill ends script" "$work/pgrep"
ok "script: console_redirect off, then pkill of script, ends it"

remote 'sudo mv /root/console-redirect /etc/sudoers.d/' || fail "the package's sudoers file is put back"

# The stall: a login whose client stops reading. A root shell opened before
# it watches: sudo and every new login would wait on journald.
session r root
typein r 'echo board-""root-ready'
await "$work/r.out" '^board-root-ready$' || fail "stall: a root shell is open" "$work/r.out"

# A write that has waited this long, in seconds, is taken as blocked. This
# is no limit a slower host misses, only likelier to be reached there; it
# stays fixed, as the wait must end well within the 30 s after which sshd's
# ClientAlive (below) hangs the terminal up and the write fails instead.
blocked=3
# stop_reading NAME: the client of session NAME, which has the console,
# stops, and the root shell writes until sshd's channel window and the
# terminal behind it are full; a write then blocks. Prints when the stall
# began: as the write that timed out was made.
stop_reading() {
	kill -STOP "$(cat "$work/$1.client")" &&
		m=$(next_mark) &&
		typein r 'yes board-fill >/dev/console &' &&
		typein r "s=0; for i in \$(seq 60); do timeout $blocked sh -c 'echo board-blocked >/dev/console' || { s=\$?; break; }; sleep 0.5; done; echo board-\"\"status-$m-\$s" &&
		await "$work/r.out" "^board-status-$m-[0-9]+\$" 90 && as_seen "$work/r.out" | grep -qx "board-status-$m-124" &&
		echo $(($(date +%s) - blocked))
}
# hung_up PTS STALL SECONDS: waits up to SECONDS for the stalled terminal
# PTS to go, as it does when it is hung up; prints the seconds since STALL.
# The writer is then killed, as the console is the serial line again.
hung_up() {
	m=$(next_mark) &&
		typein r "while [ -e $1 ]; do sleep 0.2; done; echo board-\"\"gone-$m" &&
		await "$work/r.out" "^board-gone-$m\$" "$3" &&
		echo $(($(date +%s) - $2)) &&
		typein r 'kill $!'
}

session s user
pts=$(sudo_on s) || fail "stall: the session takes the console" "$work/s.out"
stopped=$(date +%s)
stall=$(stop_reading s) ||
	fail "stall: with the session's client stopped, a console write blocks for $blocked s" "$work/r.out"
ok "stall: with the session's client stopped, a console write blocks ($((stall - stopped)) s after the stop)"
# The manual's way out, typed as it stands, with the terminal the tool named.
typein r "loginctl terminate-session \$(ps -o lsession= -t ${pts#/dev/} | sort -u)"
freed=$(hung_up "$pts" "$stall" 30) ||
	fail "stall: loginctl terminate-session of the session on $pts hangs it up" "$work/r.out" "$work/serial"
returns || fail "stall: then the console is back on the serial line" "$work/serial"
t=$(timed_login 2>"$work/login.err") || fail "stall: then a new login works" "$work/login.err" "$work/serial"
ok "stall: loginctl terminate-session \$(ps -o lsession= -t ${pts#/dev/} | sort -u) from the root shell frees it in $freed s; the console is back and a login takes $t ms"

# sshd's ClientAlive settings in force for new connections bound it.
remote "printf '%s\n' 'ClientAliveInterval 10' 'ClientAliveCountMax 2' | sudo tee /etc/ssh/sshd_config.d/client-alive.conf >/dev/null && sudo systemctl reload ssh" ||
	fail "sshd's ClientAlive drop-in is applied"
# sshd takes no connection while it starts again.
sshd_takes_login() {
	timed_login >/dev/null 2>"$work/login.err"
}
poll 10 "sshd to answer after its reload" sshd_takes_login || fail "sshd answers after its reload" "$work/login.err"
session c user
pts=$(sudo_on c) || fail "stall: the session takes the console" "$work/c.out"
stall=$(stop_reading c) ||
	fail "stall: with the session's client stopped, a console write blocks for $blocked s" "$work/r.out"
# sshd hangs the session's terminal up as it drops the client, at most 30 s
# after the client's last word, and a minute at the project's pace. Until
# then a new login may still pass, while /dev/log has room for its lines.
alive=$((30 + $(scaled 30)))
recovered=$(hung_up "$pts" "$stall" 70) || fail "stall: sshd drops the silent client" "$work/r.out" "$work/serial"
[ "$recovered" -le "$alive" ] ||
	fail "stall: sshd drops the silent client within $alive s, not $recovered s" "$work/serial"
t=$(timed_login 2>"$work/login.err") || fail "stall: then a new login works" "$work/login.err" "$work/serial"
returns || fail "stall: after sshd drops the client the console is back on the serial line" "$work/serial"
ok "stall: ClientAliveInterval 10, ClientAliveCountMax 2: sshd drops the client $recovered s after the stall, then a login takes $t ms"
log_out r

# systemctl is-active is false for a unit that is not running, which the
# next line reads in what it printed.
remote 'systemctl --failed --no-legend --plain; systemctl is-active serial-getty@ttyAMA0.service; sudo dmesg' \
	>"$work/health" 2>&1 || true
{ [ "$(sed -n 1p "$work/health")" = active ] && ! grep -qE 'WARNING:|BUG:|Call trace' "$work/health"; } ||
	fail "the system is healthy: no failed unit, serial-getty@ttyAMA0 running, no kernel warning" "$work/health"
ok "the system is healthy: no failed unit, serial-getty@ttyAMA0 running, no kernel warning"
# The layer's summary: tests/all.sh shows the lines starting board: (its tests()).
echo "board: $release, $(cat "$image/kernel"), systemd up in ${systemd_s:-?}, sshd after $boot_s s, logins $baseline ms, stall freed by loginctl in $freed s and by sshd in $recovered s, $(passed) passed in $(now) s"

#!/bin/sh
# Boots the cached Debian 12 armhf system by its own systemd, installs the
# package with apt as a board user does, and walks the roads of the manual
# over OpenSSH as a user in group sudo, with Debian's own sudoers: on, off,
# journald's and a unit's lines, logout, busy, the three recipes (tmux, and
# screen; script(1) to a file; journald's drop-in), the stall of a terminal
# that stops reading and sshd's way out of it, and the system's health after.
# usage: run.sh IMAGE_SH DEBDIR WORKDIR
# where IMAGE_SH is image.sh, which board.image has run already.
set -eu
debdir=$2 work=$3
status=0
image=$(sh "$1") || status=$?
[ "$status" -eq 0 ] || exit "$status"

qemu='' holders='' clients=''
cleanup() {
	for pid in $clients; do
		kill -CONT "$pid" 2>/dev/null || true
	done
	for pid in $holders $clients $qemu; do
		kill "$pid" 2>/dev/null || true
	done
	wait
	rm -rf "$work"
}
exec </dev/null
rm -rf "$work"
mkdir -p "$work"
work=$(cd "$work" && pwd)
trap cleanup EXIT
trap 'exit 1' HUP INT TERM

set -- "$debdir"/console-redirect_*_armhf.deb
if [ $# -ne 1 ] || [ ! -f "$1" ]; then
	echo "board: want one console-redirect_*_armhf.deb in $debdir, found: $*" >&2
	exit 1
fi
deb=$1
for f in vmlinuz initrd.img root.img known_hosts kernel; do
	[ -s "$image/$f" ] || { echo "board: no $f in $image; board.image makes it" >&2; exit 1; }
done

start=$(date +%s)
now() {
	echo $(($(date +%s) - start))
}
ssh-keygen -q -t ed25519 -N '' -C board-run -f "$work/id"

# A free port is found by trying: qemu fails at once when it cannot bind.
# The image is only read: the run's writes go to a snapshot qemu drops.
boot() {
	port=$(($(od -An -N2 -tu2 /dev/urandom) % 30000 + 20000))
	: >"$work/serial"
	timeout 900 qemu-system-arm -M virt,highmem=off -smp 2 -m 512 -nodefaults \
		-display none -monitor none -serial "file:$work/serial" -no-reboot \
		-kernel "$image/vmlinuz" -initrd "$image/initrd.img" \
		-append "console=ttyAMA0 root=/dev/vda rw fsck.mode=skip panic=-1 board.key=$(cut -d ' ' -f 2 "$work/id.pub")" \
		-drive "file=$image/root.img,format=raw,if=none,id=d,snapshot=on" \
		-device virtio-blk-device,drive=d \
		-netdev "user,id=n,restrict=on,hostfwd=tcp:127.0.0.1:$port-:22" \
		-device virtio-net-pci,netdev=n,romfile= 2>"$work/qemu.err" &
	qemu=$!
	sleep 1
	kill -0 "$qemu" 2>/dev/null && return 0
	wait "$qemu" || true
	qemu=''
	return 1
}
tries=0
until boot; do
	tries=$((tries + 1))
	if [ "$tries" -ge 5 ] || ! grep -q hostfwd "$work/qemu.err"; then
		echo "board: qemu did not start" >&2
		cat "$work/qemu.err" >&2
		exit 1
	fi
done

cat >"$work/ssh_config" <<EOF
Host board-vm
	HostName 127.0.0.1
	Port $port
	User user
	HostKeyAlias board-vm
	UserKnownHostsFile $image/known_hosts
	GlobalKnownHostsFile /dev/null
	StrictHostKeyChecking yes
	UpdateHostKeys no
	IdentityFile $work/id
	IdentitiesOnly yes
	IdentityAgent none
	BatchMode yes
	ControlPath none
	ConnectTimeout 30
	LogLevel ERROR
EOF
# The harness's own commands share one connection, so that each costs no
# new login; the road's logins each make their own.
remote() {
	ssh -F "$work/ssh_config" -S "$work/mux" board-vm "$@"
}

n=0
ok() {
	n=$((n + 1))
	echo "ok $n - $1"
}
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

# FILE without carriage returns and the terminal controls bash sends.
clean() {
	tr -d '\r' <"$1" | sed 's/\x1b\[[0-9;?]*[a-zA-Z]//g'
}

# Waits up to SECONDS (default 30) for a line matching ERE in FILE.
await() {
	i=0
	while ! clean "$1" | grep -qE "$2"; do
		i=$((i + 1))
		[ "$i" -le $((${3:-30} * 5)) ] || return 1
		sleep 0.2
	done
}

# Opens a login NAME on a pty as USER (default user), typed into with
# "typein NAME LINE"; "leave NAME" types exit and closes its input.
session() {
	mkfifo "$work/$1.in"
	: >"$work/$1.out"
	ssh -tt -F "$work/ssh_config" -l "${2:-user}" board-vm <"$work/$1.in" >"$work/$1.out" 2>&1 &
	clients="$clients $!"
	eval "client_$1=\$!"
	sleep 2147483647 >"$work/$1.in" &
	holders="$holders $!"
	eval "holder_$1=\$!"
}
typein() {
	printf '%s\n' "$2" >"$work/$1.in"
}
leave() {
	typein "$1" exit
	eval "kill \$holder_$1"
}

# Types "sudo console_redirect on" into session NAME as try N and sets pts
# to the terminal the tool names; true when that is the session's own and
# the request is granted.
sudo_on() {
	typein "$1" "echo board-\"\"begin-$2; tty; sudo console_redirect on; echo board-\"\"back-$2"
	await "$work/$1.out" "^board-back-$2\$" || return 1
	clean "$work/$1.out" | sed -n "/^board-begin-$2\$/,/^board-back-$2\$/p" >"$work/$1.$2"
	pts=$(sed -n 's|^tty_name: ||p' "$work/$1.$2")
	[ -n "$pts" ] && grep -qx "$pts" "$work/$1.$2" &&
		grep -qx 'ioctl TIOCCONS: Success' "$work/$1.$2" && ! grep -q '^sudo: ' "$work/$1.$2"
}

# Types "sudo console_redirect off" into session NAME as try N; true when it
# has run and is granted.
sudo_off() {
	typein "$1" "echo board-\"\"begin-$2; sudo console_redirect off; echo board-\"\"back-$2"
	await "$work/$1.out" "^board-back-$2\$" || return 1
	clean "$work/$1.out" | sed -n "/^board-begin-$2\$/,/^board-back-$2\$/p" | grep -qx 'ioctl TIOCCONS: Success'
}

# Writes the line board-N to /dev/console from a command without a pty, as
# the manual shows it.
console() {
	remote "echo board-$1 | sudo tee /dev/console >/dev/null"
}

# True when the console write board-N reaches FILE (a session's output), and
# not the serial line.
reaches() {
	console "$1"
	await "$2" "board-$1\$" && ! grep -q "board-$1" "$work/serial"
}

# True when the console write board-N reaches the serial line; with a
# session NAME, not that session: the end line typed after it shows that
# none is on its way there.
returns() {
	console "$1"
	await "$work/serial" "^board-$1\$" || return 1
	[ -n "${2-}" ] || return 0
	typein "$2" "echo board-\"\"end-$1"
	await "$work/$2.out" "^board-end-$1\$" && ! grep -q "board-$1" "$work/$2.out"
}

i=0
until ssh -F "$work/ssh_config" board-vm true 2>"$work/ssh.err"; do
	i=$((i + 1))
	{ [ "$i" -le 180 ] && kill -0 "$qemu" 2>/dev/null; } ||
		fail "the VM's sshd answers with the image's host key" "$work/ssh.err" "$work/serial"
	sleep 1
done
boot_s=$(now)
ssh -F "$work/ssh_config" -M -S "$work/mux" -N board-vm 2>"$work/mux.err" &
clients="$clients $!"
i=0
until ssh -F "$work/ssh_config" -S "$work/mux" -O check board-vm 2>/dev/null; do
	i=$((i + 1))
	[ "$i" -le 100 ] || fail "the harness's connection opens" "$work/mux.err"
	sleep 0.2
done
ok "systemd boots Debian's $(cat "$image/kernel") and sshd answers with the image's host key ($boot_s s)"

name=$(basename "$deb")
remote "cat >$name" <"$deb" || fail "the package is copied in over ssh"
remote "sudo apt-get install -y ./$name" >"$work/apt.out" 2>&1 ||
	fail "apt-get install ./$name installs it" "$work/apt.out"
[ "$(remote "dpkg-query -W -f '\${Status}' console-redirect")" = "install ok installed" ] ||
	fail "apt-get install ./$name installs it" "$work/apt.out"
ok "apt-get install ./$name installs it"

# Runs the harness command CMD into FILE every half second, for up to 10 s,
# until FILE has a line matching ERE; else fails WHAT.
watch() {
	i=0
	until remote "$4" >"$1" 2>&1 && grep -qE "$2" "$1"; do
		i=$((i + 1))
		[ "$i" -le 20 ] || fail "$3" "$1" "$work/serial"
		sleep 0.5
	done
}

# A command over a connection of its own, which ends with it.
fresh() {
	ssh -F "$work/ssh_config" board-vm "$@"
}
# Times one new login in milliseconds, into $t.
login() {
	t0=$(date +%s%N)
	timeout 60 ssh -F "$work/ssh_config" board-vm true || return 1
	t=$((($(date +%s%N) - t0) / 1000000))
}
# A login takes this long with the console on the serial line; the recipes
# must not make it longer.
baseline=0
for try in 1 2 3; do
	login || fail "a new login works"
	{ [ "$try" -eq 1 ] || [ "$t" -lt "$baseline" ]; } && baseline=$t
done

session u
sudo_on u 1 || fail "sudo console_redirect on names the session's own terminal and is granted" "$work/u.out"
ok "sudo console_redirect on names the session's own terminal, $pts, and is granted"
reaches 1 "$work/u.out" ||
	fail "a console write from another ssh command reaches the session, not the serial line" \
		"$work/u.out" "$work/serial"
ok "a console write from another ssh command reaches the session, not the serial line"

remote "sudo systemd-run -q --wait -p StandardOutput=tty -p TTYPath=/dev/console echo board-unit" ||
	fail "a unit with StandardOutput=tty, TTYPath=/dev/console runs"
{ await "$work/u.out" 'board-unit$' && ! grep -q board-unit "$work/serial"; } ||
	fail "a unit's console output reaches the session" "$work/u.out" "$work/serial"
ok "a unit's console output (StandardOutput=tty, TTYPath=/dev/console) reaches the session"

# The journald recipe, as the manual gives it.
remote "sudo mkdir -p /etc/systemd/journald.conf.d && printf '%s\n' '[Journal]' 'ForwardToConsole=yes' 'TTYPath=/dev/console' 'MaxLevelConsole=info' | sudo tee /etc/systemd/journald.conf.d/console.conf >/dev/null && sudo systemctl restart systemd-journald" ||
	fail "journald's drop-in is written and journald restarted"
remote "logger board-log"
{ await "$work/u.out" 'board-log$' && ! grep -q board-log "$work/serial"; } ||
	fail "with journald's drop-in, a logger line reaches the session" "$work/u.out" "$work/serial"
ok "with journald's drop-in (ForwardToConsole=yes, TTYPath=/dev/console), a logger line reaches the session"

sudo_off u 2 || fail "sudo console_redirect off is granted" "$work/u.out"
returns 2 u || fail "sudo console_redirect off gives the console back to the serial line" "$work/u.out" "$work/serial"
ok "sudo console_redirect off gives the console back to the serial line"

sudo_on u 3 || fail "on again in the same session" "$work/u.out"
leave u
i=0
while remote "test -e $pts"; do
	i=$((i + 1))
	[ "$i" -le 30 ] || fail "logging out ends the session and $pts goes" "$work/u.out"
	sleep 0.5
done
returns 3 || fail "after logout the next console write reaches the serial line" "$work/serial"
ok "logging out ends it: the next console write reaches the serial line"

session v
sudo_on v 4 || fail "a second login's sudo console_redirect on is granted" "$work/v.out"
reaches 4 "$work/v.out" || fail "the second login takes the console" "$work/v.out" "$work/serial"
ok "a second login's sudo console_redirect on is granted and takes the console"

ssh -tt -F "$work/ssh_config" board-vm 'sudo console_redirect on' >"$work/busy.out" 2>&1 || true
clean "$work/busy.out" | grep -qx 'ioctl TIOCCONS: Device or resource busy' ||
	fail "from another session it is busy" "$work/busy.out"
reaches 5 "$work/v.out" || fail "and the console stays with the second login" "$work/v.out" "$work/serial"
ok "from another session: ioctl TIOCCONS: Device or resource busy; the console stays put"
sudo_off v 6 || fail "the second login's sudo console_redirect off is granted" "$work/v.out"
returns 6 v || fail "the second login gives it back" "$work/v.out" "$work/serial"
leave v

# What the recipes' logins may take: twice the baseline and 2 s more, for a busy machine.
limit=$((baseline * 2 + 2000))

# Sends 3000 journald-forwarded lines tagged TAG; true when every one is sent
# within a minute and the next login is no slower than the limit.
flood() {
	timeout 60 ssh -F "$work/ssh_config" -S "$work/mux" board-vm \
		"seq 3000 | sed 's/^/$1 /' | logger -t board-flood && echo $1 done" >"$work/$1.flood" 2>&1 &&
		grep -qx "$1 done" "$work/$1.flood" && login && [ "$t" -le "$limit" ]
}

# The recipes run the tool on a terminal of their own, not sudo's, so they
# must work as well for a copied file that has no sudoers line.
remote 'sudo mv /etc/sudoers.d/console-redirect /root/' ||
	fail "the package's sudoers file is moved aside for the recipes"

# The tmux recipe, verbatim; its ssh connection ends at once.
fresh "sudo tmux new-session -d -s console '/usr/sbin/console_redirect on; exec sleep infinity'" ||
	fail "the tmux recipe starts"
pane='sudo tmux capture-pane -p -S - -t console'
watch "$work/pane" '^ioctl TIOCCONS: Success$' "tmux: the tool is granted in the window" "$pane"
console 7
watch "$work/pane" '^board-7$' "tmux: a console write after its ssh connection's end reaches the window" "$pane"
! grep -q board-7 "$work/serial" ||
	fail "tmux: a console write after its ssh connection's end reaches the window" "$work/pane" "$work/serial"
ok "tmux, without the package's sudoers file: the window outlives its ssh connection and capture-pane shows the console write"

flood detached ||
	fail "tmux, no client: 3000 journald-forwarded lines finish and a login takes ${t:-?} ms (limit $limit)" \
		"$work/detached.flood"
detached_t=$t
# An attached client whose ssh stops reading, as a suspended laptop's does.
: >"$work/attach.out"
ssh -tt -F "$work/ssh_config" board-vm 'sudo tmux attach -t console' >"$work/attach.out" 2>&1 &
attach=$!
clients="$clients $attach"
sleep 2
console 15
await "$work/attach.out" 'board-15' 20 || fail "tmux attach shows the window live" "$work/attach.out"
kill -STOP "$attach"
flood attached ||
	fail "tmux, attached client stopped: 3000 lines finish and a login takes ${t:-?} ms (limit $limit)" \
		"$work/attached.flood"
kill -CONT "$attach"
kill "$attach"
remote "$pane" >"$work/pane" 2>&1
grep -q 'attached 3000$' "$work/pane" || fail "tmux: the flood's last line is in the window" "$work/pane"
ok "tmux: 3000 journald-forwarded lines finish with no client, and with a stopped one; logins take $detached_t and $t ms (baseline $baseline)"
remote 'sudo tmux kill-session -t console' || fail "tmux kill-session ends it"
returns 8 || fail "after tmux kill-session the console is back on the serial line" "$work/serial"
ok "sudo tmux kill-session -t console gives the console back to the serial line"

fresh "sudo screen -dmS console sh -c '/usr/sbin/console_redirect on; exec sleep infinity'" ||
	fail "the screen recipe starts"
sleep 1
console 9
remote 'sudo screen -S console -X hardcopy -h /tmp/screen.txt && sudo cat /tmp/screen.txt' >"$work/screen" 2>&1
{ grep -qx 'ioctl TIOCCONS: Success *' "$work/screen" && grep -q '^board-9' "$work/screen" &&
	! grep -q board-9 "$work/serial"; } || fail "screen: the window takes the console" "$work/screen" "$work/serial"
remote 'sudo screen -S console -X quit' || fail "screen quits"
returns 10 || fail "after screen quits the console is back on the serial line" "$work/serial"
ok "screen: a detached window takes the console, hardcopy shows the write, quit gives it back"

# The script(1) recipe, verbatim, from a login that then ends.
ssh -tt -F "$work/ssh_config" board-vm \
	"sudo setsid -f script -q -f -c '/usr/sbin/console_redirect on; exec sleep infinity' /var/log/console.log </dev/null >/dev/null 2>&1" \
	>"$work/script.out" 2>&1 || fail "the script recipe starts" "$work/script.out"
watch "$work/console.log" 'ioctl TIOCCONS' "script: the tool's lines are in the file" 'sudo cat /var/log/console.log'
console 11
watch "$work/console.log" 'board-11' "script: after logout a console write is in the file" 'sudo cat /var/log/console.log'
cr=$(printf '\r')
{ grep -qx "tty_name: /dev/pts/[0-9]*$cr" "$work/console.log" &&
	grep -qx "ioctl TIOCCONS: Success$cr" "$work/console.log" && grep -qx "board-11$cr" "$work/console.log" &&
	! grep -q board-11 "$work/serial"; } ||
	fail "script: the file holds the tool's two lines and the write, each ending in CR LF" "$work/console.log"
ok "script: after logout /var/log/console.log holds the tool's two lines and the console write, CR LF ends"
remote "sudo /usr/sbin/console_redirect off && sudo pkill -f '^script .*/usr/sbin/console_redirect on'" \
	>"$work/off.out" 2>&1 || fail "script: off, then pkill of script" "$work/off.out"
returns 12 || fail "script: off gives the console back to the serial line" "$work/serial"
i=0
while remote "pgrep -a -f '^script .*/usr/sbin/console_redirect on'" >"$work/pgrep"; do
	i=$((i + 1))
	[ "$i" -le 10 ] || fail "script: pkill ends script" "$work/pgrep"
	sleep 0.5
done
ok "script: console_redirect off, then pkill of script, ends it"

remote 'sudo mv /root/console-redirect /etc/sudoers.d/' || fail "the package's sudoers file is put back"

# The stall: a login whose client stops reading, with sshd's ClientAlive
# settings in force for new connections. A root shell opened before it
# watches: sudo and every new login would wait on journald.
remote "printf '%s\n' 'ClientAliveInterval 10' 'ClientAliveCountMax 2' | sudo tee /etc/ssh/sshd_config.d/client-alive.conf >/dev/null && sudo systemctl reload ssh" ||
	fail "sshd's ClientAlive drop-in is applied"
# sshd takes no connection while it starts again.
i=0
until login 2>"$work/login.err"; do
	i=$((i + 1))
	[ "$i" -le 10 ] || fail "sshd answers after its reload" "$work/login.err"
	sleep 1
done
session r root
session s
sudo_on s 13 || fail "stall: the session takes the console" "$work/s.out"
typein r 'echo board-""root-ready'
await "$work/r.out" '^board-root-ready$' || fail "stall: a root shell is open" "$work/r.out"
eval "kill -STOP \$client_s"
stopped=$(date +%s)
# Writes until sshd's channel window and the terminal behind it are full;
# a write then blocks. Killed once the system has recovered, as the
# console is then the serial line again.
typein r 'yes board-fill >/dev/console &'
typein r "s=0; for i in \$(seq 60); do timeout 3 sh -c 'echo board-blocked >/dev/console' || { s=\$?; break; }; sleep 0.5; done; echo board-\"\"status-\$s"
{ await "$work/r.out" '^board-status-[0-9]+$' 90 && clean "$work/r.out" | grep -qx 'board-status-124'; } ||
	fail "stall: with the session's client stopped, a console write blocks" "$work/r.out"
# The stall began as the write that timed out was made.
stall=$(($(date +%s) - 3))
ok "stall: with the session's client stopped, a console write blocks ($((stall - stopped)) s after the stop)"
# sshd hangs the session's terminal up as it drops the client. Until then
# a new login may still pass, while /dev/log has room for its lines.
typein r "while [ -e $pts ]; do sleep 0.2; done; echo board-\"\"gone"
await "$work/r.out" '^board-gone$' 70 || fail "stall: sshd drops the silent client" "$work/r.out" "$work/serial"
recovered=$(($(date +%s) - stall))
typein r 'kill %1'
[ "$recovered" -le 60 ] ||
	fail "stall: sshd drops the silent client within a minute, not $recovered s" "$work/serial"
login 2>"$work/login.err" || fail "stall: then a new login works" "$work/login.err" "$work/serial"
returns 14 || fail "stall: after sshd drops the client the console is back on the serial line" "$work/serial"
ok "stall: ClientAliveInterval 10, ClientAliveCountMax 2: sshd drops the client $recovered s after the stall, then a login takes $t ms"
leave r

remote 'systemctl --failed --no-legend --plain; systemctl is-active serial-getty@ttyAMA0.service; sudo dmesg' \
	>"$work/health" 2>&1 || true
{ [ "$(sed -n 1p "$work/health")" = active ] && ! grep -qE 'WARNING:|BUG:|Call trace' "$work/health"; } ||
	fail "the system is healthy: no failed unit, serial-getty@ttyAMA0 running, no kernel warning" "$work/health"
ok "the system is healthy: no failed unit, serial-getty@ttyAMA0 running, no kernel warning"
echo "board: $(cat "$image/kernel"), sshd after $boot_s s, logins $baseline ms, stall recovered in $recovered s, $n passed in $(now) s"

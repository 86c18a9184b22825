#!/bin/sh
# Boots Debian's armhf kernel with an initramfs of Debian armhf packages that
# runs dropbear, and walks the road a user takes with the host's OpenSSH
# client: install the package with dpkg, redirect the console to an ssh
# session, lose the session, take the console from another and give it back;
# then, as a user, do the same through Debian's sudo, with the package's
# sudoers file and without it.
# Last, it runs the package's machine-isolated DEP-8 test in the VM.
# usage: run.sh FETCH INIT DEBDIR WORKDIR DEBTESTS
# where DEBTESTS is the source tree's debian/tests.
set -eu
fetch=$1 init=$2 debdir=$3 work=$4 debtests=$5
here=$(dirname "$0")

# shellcheck source=/dev/null # lint reads it on its own
. "$here/../shared/fail.sh"
says ssh:
need ssh:openssh-client ssh-keygen:openssh-client qemu-system-arm:qemu-system-arm
set -- "$debdir"/console-redirect_*_armhf.deb
{ [ $# -eq 1 ] && [ -f "$1" ]; } || fail "want one console-redirect_*_armhf.deb in $debdir, found: $*"
deb=$1

packages="dropbear-bin libc6 libgcc-s1 libcrypt1 libtomcrypt1 libtommath1 zlib1g
	dash coreutils libacl1 libattr1 libgmp10 libselinux1 libpcre2-8-0
	dpkg tar diffutils libbz2-1.0 liblzma5 libmd0 libzstd1 libc-bin
	sudo libpam0g libpam-modules libpam-modules-bin libpam-runtime
	libaudit1 libaudit-common libcap-ng0 bsdutils grep sed"

# From here on, fail is the road's: the step's not ok line.
# shellcheck source=/dev/null # lint reads it on its own
. "$here/../shared/road.sh"
# A login takes about 250 ms on the project's machine.
road_setup ssh "$work" 250

start=$(date +%s)
# shellcheck disable=SC2086 # one word per package
"$fetch" bookworm armhf linux-image-armmp $packages >"$work/packages"
read -r kpkg kversion kdir <"$work/packages"
set -- "$kdir"/boot/vmlinuz-*
kernel=$1
ssh-keygen -q -t ed25519 -N '' -C ssh-road -f "$work/id"
sed 1d "$work/packages" |
	sh "$here/mkimage.sh" "$work/initramfs.cpio" "$init" "$work/id.pub" "$kdir"
echo "ssh: $kpkg $kversion and $(($(wc -l <"$work/packages") - 1)) packages ready in $(($(date +%s) - start)) s"

# A free port is found by trying: qemu fails at once when it cannot bind.
boot() {
	port=$(random_port) && : >"$work/serial" || return 1
	# The kernel is not LPAE, so the PCI card must sit below 4 GiB.
	timeout 300 qemu-system-arm -M virt,highmem=off -m 512 -nodefaults \
		-display none -monitor none -serial "file:$work/serial" -no-reboot \
		-kernel "$kernel" -initrd "$work/initramfs.cpio" \
		-append "console=ttyAMA0 panic=-1 quiet" \
		-netdev "user,id=n,restrict=on,hostfwd=tcp:127.0.0.1:$port-:22" \
		-device virtio-net-pci,netdev=n,romfile= </dev/null 2>"$work/qemu.err" &
	# shellcheck disable=SC2034 # qemu_up and road_cleanup, in road.sh, read it
	qemu=$!
	# /init prints the host key once dropbear has made it.
	qemu_up 120 "the VM to print its host key" grep -q '^ssh-ed25519 ' "$work/serial"
}
road_boot

# The host key checked is the one the VM printed, and no file of the user's is read or written.
printf 'ssh-road-vm %s\n' "$(tr -d '\r' <"$work/serial" | grep '^ssh-ed25519 ' | cut -d ' ' -f 1,2)" \
	>"$work/known_hosts"
ssh_config root "$work/known_hosts" ssh-road-vm 'ServerAliveInterval 10'
remote() {
	fresh "$@"
}

# redirect NAME: types console_redirect on into session NAME; prints the
# terminal it names, true when that is a terminal and the request is
# granted. A wait that ends early leaves the checks to say what is missing.
redirect() {
	typein "$1" 'console_redirect on' &&
		{ await "$work/$1.out" '^ioctl TIOCCONS: ' || true; } &&
		pts=$(tr -d '\r' <"$work/$1.out" | sed -n 's|.*tty_name: \(/dev/pts/[0-9][0-9]*\)$|\1|p') &&
		[ -n "$pts" ] && tr -d '\r' <"$work/$1.out" | grep -qx 'ioctl TIOCCONS: Success' && echo "$pts"
}

# console_write: writes a new marker line to /dev/console from a command
# with no pty, and prints it.
console_write() {
	mark=ssh-road-$(next_mark) && remote "echo $mark >/dev/console" && echo "$mark"
}

# reaches NAME: a new console write reaches session NAME, not the serial line.
reaches() {
	mark=$(console_write) && await "$work/$1.out" "$mark\$" && ! grep -q "$mark" "$work/serial"
}

# returns NAME: a new console write reaches the serial line, not session
# NAME: the end line typed after it shows that none is on its way there.
returns() {
	mark=$(console_write) && end=$(next_mark) && typein "$1" "echo ssh-road-\"\"end-$end" &&
		await "$work/serial" "^$mark\$" && await "$work/$1.out" "^ssh-road-end-$end\$" &&
		! grep -q "$mark" "$work/$1.out"
}

# dropbear listens only once its key is made; the first attempts may find nothing.
answers() {
	remote true 2>"$work/ssh.err"
}
poll 30 "the VM's ssh server to answer" answers ||
	fail "the VM's ssh server answers with the host key it printed" "$work/ssh.err" "$work/serial"
# The pace of this boot, which the waits follow.
for _ in 1 2; do
	t=$(timed_login 2>"$work/ssh.err") || fail "a new login works" "$work/ssh.err"
done
ok "the VM's ssh server answers with the host key it printed ($(($(date +%s) - start)) s)"
echo "# a new login takes $t ms"

remote 'cat >/tmp/console-redirect.deb' <"$deb" || fail "the package is copied in over ssh"
[ "$(remote sha256sum /tmp/console-redirect.deb | cut -d ' ' -f 1)" = "$(sha256sum <"$deb" | cut -d ' ' -f 1)" ] ||
	fail "the package is copied in over ssh"
ok "the package is copied in over ssh"

remote dpkg -i /tmp/console-redirect.deb >"$work/dpkg.out" 2>&1 ||
	fail "dpkg -i installs it" "$work/dpkg.out"
{ [ "$(remote "dpkg-query -W -f '\${Status}' console-redirect")" = "install ok installed" ] &&
	! grep -qi 'warning' "$work/dpkg.out"; } ||
	fail "dpkg -i installs it" "$work/dpkg.out"
ok "dpkg -i installs it: install ok installed"

# Compressed or not, as the packaging chose; dpkg must know it as the package's.
{ remote "set -- /usr/share/man/man8/console_redirect.8*; [ -s \"\$1\" ] && dpkg -S \"\$1\"" \
	>"$work/man.out" 2>&1 && grep -q '^console-redirect: ' "$work/man.out"; } ||
	fail "its manual page is in place" "$work/man.out"
ok "its manual page is in place: $(cut -d ' ' -f 2 "$work/man.out")"

dpkg-deb --fsys-tarfile "$deb" | tar -xOf - ./usr/sbin/console_redirect | sha256sum |
	cut -d ' ' -f 1 >"$work/tool.sum"
remote 'command -v console_redirect; sha256sum </usr/sbin/console_redirect | cut -d " " -f 1' >"$work/vm.sum" ||
	fail "the sessions' console_redirect is the package's /usr/sbin/console_redirect" "$work/vm.sum"
[ "$(printf '/usr/sbin/console_redirect\n'; cat "$work/tool.sum")" = "$(cat "$work/vm.sum")" ] ||
	fail "the sessions' console_redirect is the package's /usr/sbin/console_redirect" "$work/tool.sum" "$work/vm.sum"
ok "the sessions' console_redirect is the package's /usr/sbin/console_redirect"

session a root
pts=$(redirect a) || fail "session A: console_redirect on names its terminal and is granted" "$work/a.out"
ok "session A: console_redirect on names $pts and is granted"

reaches a ||
	fail "a console write from a command without a pty reaches session A, not the serial console" \
		"$work/a.out" "$work/serial"
ok "a console write from a command without a pty reaches session A, not the serial console"

# As when a laptop's lid closes or its terminal window goes: the client dies.
kill -HUP "$(cat "$work/a.client")" "$(cat "$work/a.holder")" ||
	fail "session A ends: its client goes away and $pts hangs up"
poll 15 "$pts to go" gone_pts "$pts" || fail "session A ends: its client goes away and $pts hangs up" "$work/serial"
ok "session A ends: its client goes away and $pts hangs up"

mark=$(console_write) || fail "the next console write is made"
await "$work/serial" "^$mark\$" ||
	fail "the next console write reaches the serial console" "$work/serial"
ok "the next console write reaches the serial console"

session b root
pts=$(redirect b) || fail "session B: console_redirect on names its terminal and is granted, not busy" "$work/b.out"
ok "session B: console_redirect on names $pts and is granted, not busy"

reaches b ||
	fail "session B receives the next console write" "$work/b.out" "$work/serial"
ok "session B receives the next console write"

typein b 'console_redirect off'
# A wait that ends early leaves the count below to say what is missing.
await "$work/b.out" '^ioctl TIOCCONS: ' 30 2 || true
[ "$(tr -d '\r' <"$work/b.out" | grep -cx 'ioctl TIOCCONS: Success')" -eq 2 ] ||
	fail "session B: console_redirect off is granted" "$work/b.out"
ok "session B: console_redirect off is granted"

returns b ||
	fail "the next console write reaches the serial console again, not session B" "$work/b.out" "$work/serial"
ok "the next console write reaches the serial console again, not session B"

# Lines in the sudoers files that set use_pty, without their comments; grep
# is false when there are none, and what it printed is checked either way.
remote "grep -rH '^[^#]*use_pty' /etc/sudoers /etc/sudoers.d" >"$work/use_pty" 2>&1 || true
[ "$(tr -s ' \t' ' ' <"$work/use_pty")" = "/etc/sudoers:Defaults use_pty
/etc/sudoers.d/console-redirect:Defaults!/usr/sbin/console_redirect !use_pty" ] ||
	fail "Debian's /etc/sudoers says use_pty, and only the package's file turns it off" "$work/use_pty"
ok "Debian's /etc/sudoers says use_pty, and only the package's file turns it off"

# sudo_redirect: types "sudo console_redirect on" into session U; prints the
# session's terminal and the one the tool names, on one line. True when
# granted and sudo has no complaint.
# The shell prints the end line once sudo has exited; a wait for it that
# ends early leaves the checks to say what is missing.
sudo_redirect() {
	m=$(next_mark) &&
		typein u "echo ssh-road-\"\"begin-$m; tty; sudo console_redirect on; echo ssh-road-\"\"back-$m" &&
		{ await "$work/u.out" "^ssh-road-back-$m\$" || true; } &&
		tr -d '\r' <"$work/u.out" | sed -n "/ssh-road-begin-$m\$/,/^ssh-road-back-$m\$/p" >"$work/u.$m" &&
		own=$(grep -x '/dev/pts/[0-9]*' "$work/u.$m" || true) &&
		pts=$(sed -n 's|^tty_name: ||p' "$work/u.$m") &&
		[ -n "$own" ] && grep -qx 'ioctl TIOCCONS: Success' "$work/u.$m" &&
		! grep -q '^sudo: ' "$work/u.$m" && echo "$own $pts"
}

session u user
{ terminals=$(sudo_redirect) && own=${terminals% *} pts=${terminals#* } && [ "$pts" = "$own" ]; } ||
	fail "as a user, sudo console_redirect on names the session's own terminal and is granted" "$work/u.out"
ok "as a user, sudo console_redirect on names the session's own terminal, $pts, and is granted"

reaches u ||
	fail "a console write after sudo has exited reaches the user's session, not the serial console" \
		"$work/u.out" "$work/serial"
ok "a console write after sudo has exited reaches the user's session, not the serial console"

typein u 'sudo console_redirect off'
await "$work/u.out" '^ioctl TIOCCONS: ' 30 2 || true
[ "$(tr -d '\r' <"$work/u.out" | grep -cx 'ioctl TIOCCONS: Success')" -eq 2 ] ||
	fail "sudo console_redirect off is granted" "$work/u.out"
returns u ||
	fail "sudo console_redirect off gives the console back to the serial line" "$work/u.out" "$work/serial"
ok "sudo console_redirect off gives the console back to the serial line"

remote 'mv /etc/sudoers.d/console-redirect /root/' ||
	fail "root moves the package's sudoers file aside"
{ terminals=$(sudo_redirect) && own=${terminals% *} pts=${terminals#* } &&
	[ -n "$pts" ] && [ "$pts" != "$own" ]; } ||
	fail "without the package's sudoers file, sudo runs the tool on a terminal of its own" "$work/u.out"
ok "without the package's sudoers file, sudo runs the tool on a terminal of its own, $pts, not $own"

returns u ||
	fail "so the redirection ends as sudo exits: the next console write reaches the serial console" \
		"$work/u.out" "$work/serial"
ok "so the redirection ends as sudo exits: the next console write reaches the serial console"
remote 'mv /root/console-redirect /etc/sudoers.d/' ||
	fail "root puts the package's sudoers file back"

# As autopkgtest runs a test: as root, from the source tree's copy, against
# the installed package; it passes when it exits 0 and writes no standard error.
step="the package's machine test debian/tests/redirect passes"
remote 'mkdir -p /tmp/debian/tests && cat >/tmp/debian/tests/redirect && chmod 755 /tmp/debian/tests/redirect' \
	<"$debtests/redirect" || fail "$step: it is copied in"
status=0
remote 'cd /tmp && debian/tests/redirect' >"$work/dep8.out" 2>"$work/dep8.err" || status=$?
{ [ "$status" -eq 0 ] && [ ! -s "$work/dep8.err" ]; } ||
	fail "$step (exit status $status)" "$work/dep8.out" "$work/dep8.err"
ok "$step"
sed 's/^/#   /' "$work/dep8.out"
# The layer's summary: tests/all.sh shows the lines starting ssh: (its tests()).
echo "ssh: $(passed) passed in $(($(date +%s) - start)) s"

#!/bin/sh
# Makes, or reuses, a Debian 12 or 13 armhf system as a board user flashes it:
# mmdebstrap's important variant with systemd, OpenSSH, sudo, Debian's armmp
# kernel and initramfs-tools, from the machine's own mirror, checked with
# debian-archive-keyring. The maintainer scripts run under qemu-arm-static,
# taken from Debian's qemu-user-static through the VM layer's cache rather
# than installed, since installing it registers it on the whole machine. It
# is registered in a binfmt_misc of this script's own, in a user namespace that
# maps root onto the caller and 1-65536 onto the caller's subordinate ids:
# the machine's binfmt_misc is never touched, and the same works as root and
# as any user with a range in /etc/subuid and /etc/subgid.
# It is then booted once by its own systemd under qemu.sh, and the running
# system is saved, so that each road resumes it in seconds rather than
# booting it again; the key pair a road logs in with is made for the cache,
# as the saved system keeps the kernel command line that brought its key.
# The result, cached per release and stamp of this script's, qemu.sh's and
# qemu's versions under ~/.cache/console_redirect/board-RELEASE-STAMP/, is a
# raw ext4 image as that boot left it, the saved state, the kernel and
# initrd, the image's ssh host key as known_hosts and the key pair (id,
# id.pub, mode 0600); roads use it read-only. Prints the directory.
# usage: image.sh bookworm|trixie
set -eu
export LC_ALL=C
here=$(cd "$(dirname "$0")" && pwd)
script=$here/$(basename "$0")
# shellcheck source=/dev/null # lint reads it on its own
. "$here/../shared/fail.sh"
says board:

# What a Debian board image holds beyond the important variant: logind
# (libpam-systemd, dbus), which Debian installs as recommends, and the tools
# the recipes and the road use; on Debian 13 also sudo-rs, which installs
# beside sudo as sudo-rs.
packages="systemd-sysv openssh-server sudo linux-image-armmp initramfs-tools
	libpam-systemd dbus tmux screen bsdutils util-linux procps"
# The modules the initrd needs to find and mount the root file system in
# qemu's virt machine, with their dependencies found by initramfs-tools.
modules="virtio_mmio virtio_pci virtio_blk ext4 crc32c_generic"
# What a test boot does not need and would slow or disturb.
# ifupdown waits for udev to settle; systemd-networkd sets the address here.
# Each of the others takes seconds of the emulated board's boot on the way
# to sshd: the static device nodes and modprobe@ of modules that load on
# use, the kernel's debug, tracing, config, fuse and message-queue file
# systems, the network generator for ip= (the network is set up below),
# networkd's persistent storage (Debian 13), cron and the getty on the VT
# that no one sees.
masked="apt-daily.timer apt-daily-upgrade.timer man-db.timer e2scrub_all.timer e2scrub_reap.service
	fstrim.timer logrotate.timer dpkg-db-backup.timer systemd-networkd-wait-online.service
	networking.service ifupdown-pre.service
	kmod-static-nodes.service modprobe@configfs.service modprobe@drm.service modprobe@efi_pstore.service
	modprobe@fuse.service sys-kernel-debug.mount sys-kernel-tracing.mount sys-kernel-config.mount
	sys-fs-fuse-connections.mount dev-mqueue.mount systemd-network-generator.service
	systemd-networkd-persistent-storage.service cron.service getty@tty1.service"

if [ "${1-}" = inside ]; then
	# In the namespace: root here is the caller outside, whose PATH may
	# lack the system's tools.
	release=$2 out=$3 sources=$4 qemu=$5
	[ "$release" = bookworm ] || packages="$packages sudo-rs"
	PATH=/usr/sbin:/usr/bin:/sbin:/bin
	# mmdebstrap's own temporary files go with the build, which a
	# killed build leaves for the next to remove.
	TMPDIR=$out/tmp
	export PATH TMPDIR
	mkdir -p "$TMPDIR"
	mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
	# Flag F opens the emulator now, so the chroot needs no copy of it.
	sed "s|:/usr/libexec/qemu-binfmt/|:$qemu/usr/libexec/qemu-binfmt/|" \
		"$qemu/usr/lib/binfmt.d/qemu-arm.conf" >/proc/sys/fs/binfmt_misc/register
	root=$out/root
	# Its files belong to subordinate ids, which only this namespace may remove.
	trap 'rm -rf "$root" "$TMPDIR"' EXIT
	rm -rf "$root"
	say "mmdebstrap: $release armhf, important and $(echo "$packages" | wc -w) more packages"
	# MODULES=list is set before the kernel comes, so that its initrd
	# takes seconds, not the ten minutes of MODULES=most under qemu-user.
	# mmdebstrap's full log is kept; what it is doing is shown in short
	# lines, a package at a time, under a word of their own, so that
	# tests/all.sh, which shows the lines starting board:, leaves them out.
	{
		# shellcheck disable=SC2016,SC2086 # the hooks expand $1; one word per package
		printf '%s\n' "$sources" | mmdebstrap --verbose --mode=root --variant=important \
			--architectures=armhf --skip=check/qemu --format=directory \
			--include="$(echo $packages | tr ' ' ,)" \
			--keyring=/usr/share/keyrings/debian-archive-keyring.gpg \
			--setup-hook='mkdir -p "$1/etc/initramfs-tools/conf.d"' \
			--setup-hook='echo MODULES=list >"$1/etc/initramfs-tools/conf.d/board"' \
			--customize-hook="sh '$script' customize \"\$1\"" \
			"$release" "$root" - 2>&1
		echo "mmdebstrap: exit status $?"
	} | tee "$out/mmdebstrap.log" | grep --line-buffered -E '^(I: [a-z]+ing [a-z]|Setting up |board: )' |
		grep --line-buffered -v '^I: running --' |
		sed -u -e 's/^I: /board image: mmdebstrap: /' -e 's/^Setting up \([^ ]*\).*/board image: dpkg: setting up \1/' >&2
	grep -qx 'mmdebstrap: exit status 0' "$out/mmdebstrap.log" ||
		fail "mmdebstrap failed:
$(log_errors "$out/mmdebstrap.log" 30)"
	set -- "$root"/boot/vmlinuz-*
	cp "$1" "$out/vmlinuz"
	set -- "$root"/boot/initrd.img-*
	cp "$1" "$out/initrd.img"
	echo "board-vm $(cut -d ' ' -f 1,2 "$root/etc/ssh/ssh_host_ed25519_key.pub")" >"$out/known_hosts"
	basename "$1" | sed 's/^initrd.img-//' >"$out/kernel"
	say "mke2fs: the root file system, $(du -sm "$root" | cut -f 1) MB"
	size=$(($(du -sm "$root" | cut -f 1) * 3 / 2 + 256))
	rm -f "$out/root.img"
	mke2fs -q -t ext4 -L board -d "$root" "$out/root.img" "${size}M" >/dev/null
	exit 0
fi

if [ "${1-}" = customize ]; then
	# mmdebstrap's hook, in the namespace, the new system at $2.
	root=$2
	say "customize: initrd, user, sudo, network, units"
	# shellcheck disable=SC2086 # one word per module
	printf '%s\n' $modules >>"$root/etc/initramfs-tools/modules"
	chroot "$root" update-initramfs -u -k all >/dev/null
	chroot "$root" useradd -m -s /bin/bash -G sudo -p '*' user
	# The road's sudo needs no password. This rule sets no default, so
	# that Debian's /etc/sudoers with "Defaults use_pty" stays in force.
	echo 'user ALL=(ALL:ALL) NOPASSWD: ALL' >"$root/etc/sudoers.d/board"
	chmod 440 "$root/etc/sudoers.d/board"
	echo board >"$root/etc/hostname"
	printf '127.0.0.1\tlocalhost\n127.0.1.1\tboard\n' >"$root/etc/hosts"
	printf '/dev/vda\t/\text4\terrors=remount-ro\t0\t0\n' >"$root/etc/fstab"
	# qemu's user network, without waiting for DHCP.
	printf '%s\n' '[Match]' 'Name=en* eth*' '[Network]' 'Address=10.0.2.15/24' 'Gateway=10.0.2.2' \
		>"$root/etc/systemd/network/10-board.network"
	# The run's key comes on the kernel command line, never in the image.
	cat >"$root/usr/local/sbin/board-key" <<'END'
#!/bin/sh
set -eu
for word in $(cat /proc/cmdline); do
	case $word in
	board.key=*) key=${word#board.key=} ;;
	esac
done
for home in /root /home/user; do
	mkdir -p -m 700 "$home/.ssh"
	echo "ssh-ed25519 $key board-run" >"$home/.ssh/authorized_keys"
	chown -R --reference="$home" "$home/.ssh"
done
END
	chmod 755 "$root/usr/local/sbin/board-key"
	printf '%s\n' '[Unit]' "Description=The test run's ssh key" 'Before=ssh.service' \
		'ConditionKernelCommandLine=board.key' '[Service]' 'Type=oneshot' \
		'ExecStart=/usr/local/sbin/board-key' '[Install]' 'WantedBy=multi-user.target' \
		>"$root/etc/systemd/system/board-key.service"
	chroot "$root" systemctl enable -q board-key.service systemd-networkd.service
	# shellcheck disable=SC2086 # one word per unit
	chroot "$root" systemctl mask -q $masked
	rm -f "$root/etc/resolv.conf"
	# Newer than /usr, so that every boot of the read-only image skips what
	# runs after an update of /usr (ldconfig, the journal's catalog), as a
	# board does from its second boot on.
	touch "$root/etc/.updated" "$root/var/.updated"
	exit 0
fi

release=${1-}
case $release in
bookworm) version=12 ;;
trixie) version=13 ;;
*)
	echo "usage: image.sh bookworm|trixie" >&2
	exit 2
	;;
esac
stamp=$({ cat "$script" "$here/qemu.sh"; qemu-system-arm --version 2>&1; } | sha256sum | cut -d ' ' -f 1)
# Per stamp, so that a tree of another recipe on this machine, as another
# branch's, never replaces the image that one of its roads is reading (its
# known_hosts at each login). Each use touches the stamp, and images of
# other stamps unused for a day go when one is made.
releases=${XDG_CACHE_HOME:-$HOME/.cache}/console_redirect/board-$release
cache=$releases-$(printf %s "$stamp" | cut -c 1-12)

# One build at a time; the others wait for it and use it.
mkdir -p "$(dirname "$cache")"
exec 9>"$cache.lock"
flock 9
if [ -f "$cache/stamp" ] && [ "$(cat "$cache/stamp")" = "$stamp" ]; then
	touch "$cache/stamp"
	echo "$cache"
	exit 0
fi

# The build runs with the system's sbin on PATH, which a user's may lack.
PATH=$PATH:/usr/sbin:/sbin need mmdebstrap:mmdebstrap newuidmap:uidmap mke2fs:e2fsprogs \
	qemu-system-arm:qemu-system-arm ssh:openssh-client ssh-keygen:openssh-client
unshare --user true 2>/dev/null ||
	skip "needs a user namespace for a binfmt_misc of its own, which a process in a chroot," \
		"or in a container that allows none, cannot make"
user=$(id -un)
range() {
	awk -F: -v u="$user" -v id="$(id -u)" '($1 == u || $1 == id) && $3 >= 65536 { print $2; exit }' "$1"
}
subuid=$(range /etc/subuid) subgid=$(range /etc/subgid)
if [ -z "$subuid" ] || [ -z "$subgid" ]; then
	free=$(sh "$here/../shared/subids.sh" /etc/subuid /etc/subgid) || free=FROM-TO
	skip "needs a subordinate id range of 65536 for $user in /etc/subuid and /etc/subgid" \
		"(as root: usermod --add-subuids $free --add-subgids $free $user)"
fi

sources=$(sh "$here/../shared/sources.sh" "$release")
sources=$(printf '%s\n' "$sources" | grep ' main$') || fail "the machine's apt sources give no $release main"

fetched=$(sh "$here/../shared/fetch.sh" bookworm "$(dpkg --print-architecture)" qemu-user-static)
qemu=${fetched##* }
[ -f "$qemu/usr/lib/binfmt.d/qemu-arm.conf" ] || fail "qemu-user-static as fetched has no qemu-arm.conf in $qemu"

# userns CMD...: starts CMD in the background in a user namespace of its
# own that maps root onto the caller and 1-65536 onto the caller's
# subordinate ids, and sets ns to its pid. newuidmap can write the maps only
# once the child is in that namespace, and the child runs CMD only once
# they are written; it gives up after 30 s, in case this script is gone.
# The lock stays with this script alone.
userns() {
	# shellcheck disable=SC2016 # expanded by the inner shell
	unshare --user sh -c 'i=0
		until grep -q . /proc/self/gid_map; do
			i=$((i + 1))
			[ "$i" -le 600 ] || exit 1
			sleep 0.05
		done
		exec "$@"' sh "$@" 9>&- &
	ns=$!
	ours=$(readlink /proc/self/ns/user)
	i=0
	while [ "$(readlink "/proc/$ns/ns/user" 2>/dev/null)" = "$ours" ]; do
		i=$((i + 1))
		[ "$i" -le 600 ] || { say "unshare --user made no user namespace within 30 s"; return 1; }
		sleep 0.05
	done
	if ! newuidmap "$ns" 0 "$(id -u)" 1 1 "$subuid" 65536 || ! newgidmap "$ns" 0 "$(id -g)" 1 1 "$subgid" 65536; then
		say "newuidmap or newgidmap refused to map root onto $(id -u):$(id -g) and 1-65536 onto $subuid:$subgid"
		return 1
	fi
}
# On every way out: SIGKILL to the build's first process reaches, through
# --kill-child, the first of its PID namespace, and so every process in it.
# What it made belongs to subordinate ids, which only a namespace of the
# same maps may remove. The log stays. The saving boot's qemu ends too.
ns='' vm=''
end() {
	status=$?
	trap - EXIT INT TERM HUP
	[ -z "$vm" ] || { kill "$vm" 2>/dev/null; wait "$vm" 2>/dev/null || true; }
	if [ -n "$ns" ]; then
		kill -KILL "$ns" 2>/dev/null || true
		wait "$ns" 2>/dev/null || true
		ns=''
		if [ -e "$new/root" ]; then
			say "removing the unfinished tree $new/root"
			{ userns rm -rf --one-file-system "$new/root" && wait "$ns"; } ||
				{ [ -z "$ns" ] || kill -KILL "$ns" 2>/dev/null; say "could not remove $new/root"; }
		fi
		rm -rf "$new/tmp"
	fi
	exit "$status"
}
trap end EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

start=$(date +%s)
new=$cache.new
mkdir -p "$new"
say "building the Debian $version armhf image in $new (about 5 minutes)"
userns unshare --mount --pid --fork --kill-child --propagation private \
	sh "$script" inside "$release" "$new" "$sources" "$qemu"
wait "$ns"
ns=''

# board_ssh CMD: CMD in the saving boot as user, with the cache's key and
# the image's host key; no file of the user's is read or written.
board_ssh() {
	timeout 120 ssh -F /dev/null -o BatchMode=yes -o IdentitiesOnly=yes -o IdentityAgent=none \
		-i "$new/id" -o UserKnownHostsFile="$new/known_hosts" -o GlobalKnownHostsFile=/dev/null \
		-o StrictHostKeyChecking=yes -o UpdateHostKeys=no -o HostKeyAlias=board-vm -o ConnectTimeout=30 \
		-o LogLevel=ERROR -p "$port" user@127.0.0.1 "$@" </dev/null
}
# The saving boot, with its monitor on a fifo that it holds open itself,
# so that neither side waits for the other to open it; a port already
# taken makes qemu fail at once, and another is tried.
say "booting it by its own systemd, to save the running system"
rm -f "$new/id" "$new/id.pub" "$new/monitor" "$new/state"
ssh-keygen -q -t ed25519 -N '' -C board-cache -f "$new/id"
mkfifo "$new/monitor"
booted=$(date +%s) tries=0
while :; do
	port=$(($(od -An -N2 -tu2 /dev/urandom) % 30000 + 20000))
	: >"$new/serial"
	# In this script's process group, which a signal to the group ends.
	timeout --foreground 1200 sh "$here/qemu.sh" "$new" "$new/serial" "$port" snapshot=off -monitor stdio \
		0<>"$new/monitor" >"$new/monitor.out" 2>"$new/qemu.err" 9>&- &
	vm=$!
	# qemu has bound its port once the kernel writes to the serial line.
	while [ ! -s "$new/serial" ] && kill -0 "$vm" 2>/dev/null && [ $(($(date +%s) - booted)) -lt 300 ]; do
		sleep 0.1
	done
	[ ! -s "$new/serial" ] || break
	kill "$vm" 2>/dev/null || true
	wait "$vm" || true
	vm='' tries=$((tries + 1))
	{ [ "$tries" -lt 5 ] && grep -q hostfwd "$new/qemu.err"; } ||
		{ cat "$new/qemu.err" >&2; fail "qemu did not start"; }
done
# sshd listens before the network is set up, and the first tries find
# nothing; a cold boot on two busy cores takes up to four minutes.
until board_ssh true 2>"$new/ssh.err"; do
	{ kill -0 "$vm" 2>/dev/null && [ $(($(date +%s) - booted)) -lt 900 ]; } || {
		tail -n 60 "$new/serial" >&2
		cat "$new/qemu.err" "$new/ssh.err" >&2
		fail "the boot: sshd did not answer with the image's host key within $(($(date +%s) - booted)) s"
	}
	sleep 1
done
sshd_s=$(($(date +%s) - booted))
board_ssh 'systemctl is-system-running --wait' >"$new/running" 2>&1 || true
[ "$(cat "$new/running")" = running ] || {
	board_ssh 'systemctl --failed --no-legend --plain' >&2 || true
	fail "the boot: systemd says $(cat "$new/running"), not running"
}
up=$(board_ssh 'systemd-analyze time' | sed -n 's/ *$//; s/^Startup finished in .* = //p')
# The running system is saved, disk and memory agreeing, and qemu answers
# each command in turn: it quits once the state is written. A system
# stopped first would stay stopped when a road resumes it.
printf '%s\n' "migrate \"exec:cat >'$new/state'\"" 'info migrate' quit 1<>"$new/monitor"
wait "$vm" || true
vm=''
tr -d '\r' <"$new/monitor.out" | grep -q 'Migration status: completed' || {
	tr -d '\r' <"$new/monitor.out" | tail -n 20 >&2
	fail "qemu did not save the running system"
}
rm -f "$new/monitor" "$new/monitor.out" "$new/running" "$new/ssh.err"
say "booted: systemd up in $up, sshd after $sshd_s s; saved, $(du -m "$new/state" | cut -f 1) MB"
echo "$stamp" >"$new/stamp"
rm -rf "$cache"
mv "$new" "$cache"
for old in "$releases"-*/stamp; do
	old=${old%/stamp}
	case $old in
	"$cache" | *.new) ;;
	*) [ -z "$(find "$old/stamp" -mmin +1440 2>/dev/null)" ] || rm -rf "$old" "$old.lock" ;;
	esac
done
say "image built in $(($(date +%s) - start)) s, $(du -sm "$cache" | cut -f 1) MB cached"
echo "$cache"

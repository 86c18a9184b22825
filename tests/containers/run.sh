#!/bin/sh
# Builds the package from the tree as Debian's CI does on its forge: as root
# in a container of each release's image, with the default capabilities
# and seccomp profile of the engine, apt-get build-dep and then
# dpkg-buildpackage -us -uc -b with the package's tests, once without a
# terminal and once with one. The engine is Debian 12's own, unpacked, not
# installed: its storage, with the images imported, and its configuration
# live in the cache beside the images, its sockets and state in a private
# /run, and nothing of it is left running or mounted afterwards; WORK gets
# the builds and their logs. The containers have no network: apt-get
# build-dep finds every Build-Depends installed in the image (image.sh), or
# fails as an offline CI job would.
# Prints one line per build: engine, release, terminal, result, seconds.
# Needs root; else, or where no engine can run, exit 77 saying why.
#   run.sh podman|docker SOURCE WORK
set -eu
export LC_ALL=C
engine=$1 source=$2 work=$3
here=$(dirname "$0")
suites="bookworm trixie unstable"
# shellcheck source=/dev/null # lint reads it on its own
. "$here/../shared/fail.sh"

[ "$(id -u)" -eq 0 ] || skip "needs root, as the CI's container engine runs"
case $engine in
podman | docker) ;;
*) usage ;;
esac

# Whatever its options, Docker 20.10 writes /etc/docker/key.json, containerd
# its shims' sockets under /run/containerd, and Podman its blob cache under
# /var/lib/containers and its locks in /dev/shm. So the engine runs in a
# mount namespace of its own, where those are overlays and a tmpfs whose
# changes land in the engine's storage and end with the next run.
if [ -z "${CONSOLE_REDIRECT_ENGINE_NS:-}" ]; then
	CONSOLE_REDIRECT_ENGINE_NS=1 exec unshare --mount --propagation private sh "$0" "$@"
fi

# The engine's storage stays in the cache from run to run, with the images
# imported, for the run that holds its lock; while it is taken, a run works
# in storage of its own, removed at its end. Engines of one storage may not
# run side by side: their locks are in this namespace's /dev/shm and /run.
# What a run killed outright left of its own is removed an hour later.
cache=${XDG_CACHE_HOME:-$HOME/.cache}/console_redirect/containers
mkdir -p "$cache" "$work"
rm -rf "$work/runs"
mkdir -p "$work/runs"
exec 8>>"$cache/$engine.lock"
own=""
if flock -n 8; then
	base=$cache/$engine
	find "$cache" -maxdepth 1 -name "$engine.??????" -type d -mmin +60 | while read -r d; do
		flock -n "$d/lock" rm -rf "$d" || true
	done
else
	base=$(mktemp -d "$cache/$engine.XXXXXX")
	own=$base
	exec 8>>"$base/lock"
	flock 8
fi
rm -rf "$base"/overlays-* "$base/images"
mkdir -p "$base/tmp" "$base/images"
for d in /etc /run /var/lib; do
	o=$base/overlays$(printf '%s' "$d" | tr / -)
	mkdir -p "$o/upper" "$o/work"
	mount -t overlay overlay -o "lowerdir=$d,upperdir=$o/upper,workdir=$o/work" "$d"
done
mount -t tmpfs -o mode=1777 tmpfs /dev/shm
# The engine's state and sockets, in that /run: Podman takes a run root of
# 50 characters at most, and a socket's path has room for 107. It is named
# after the storage, which keeps it from run to run, and so that its
# processes are told from those of other runs.
state=/run/console_redirect.$(printf '%s' "$base" | sha256sum | cut -c1-12)
mkdir -p "$state"

mounts() {
	awk -v base="$base/" -v state="$state/" \
		'index($2, base) == 1 || index($2, state) == 1 { print $2 }' /proc/mounts
}
# client ARG...: the engine's client, on this run's storage and daemon.
client() {
	case $engine in
	podman) HOME=$base/home podman --root "$base/root" --runroot "$state/runroot" --tmpdir "$state/tmp" "$@" ;;
	docker) docker "$@" ;;
	esac
}
# Everything the engine started has one of its folders in its command line.
# Only this pid namespace's count: a container or chroot on the same machine
# that runs the suite too has the very same paths in its own processes'
# command lines, and those are not this run's to judge or end.
processes() {
	pgrep --ns $$ --nslist pid -f -- "$base/" || true
	pgrep --ns $$ --nslist pid -f -- "$state/" || true
}

# What the run has started in the background and not yet waited for: the
# image makers, then the builds. Once waited for, a process's number is
# free for any new one on the machine, and must not be signalled.
started=""
# waited PID: takes PID off that list.
waited() {
	left=""
	for p in $started; do
		[ "$p" = "$1" ] || left="$left $p"
	done
	started=$left
}
# Set once the engine can be asked to remove its containers.
engine_up=""
daemon=""
# end_engine: removes the engine's containers, stops its daemon, and kills
# and unmounts what is left of it.
end_engine() {
	if [ -n "$engine_up" ]; then
		case $engine in
		podman) client rm --all --force --time 0 >/dev/null 2>&1 || true ;;
		docker)
			# shellcheck disable=SC2046 # one word per container
			client rm --force $(client ps --all --quiet) >/dev/null 2>&1 || true ;;
		esac
	fi
	engine_up=""
	if [ -n "$daemon" ]; then
		kill "$daemon" 2>/dev/null || true
		wait "$daemon" 2>/dev/null || true
		daemon=""
	fi
	left=$(processes)
	if [ -n "$left" ]; then
		# shellcheck disable=SC2086 # one word per process
		kill -KILL $left 2>/dev/null || true
	fi
	mounts | sort -r | while read -r m; do umount -l "$m"; done
}
# end_run: on every way out, ends what the run started, the engine last, and
# removes the links to the images and a storage of its own.
# shellcheck disable=SC2317,SC2329 # the EXIT trap below runs it
end_run() {
	if [ -n "$started" ]; then
		# shellcheck disable=SC2086 # one word per process
		kill $started 2>/dev/null || true
		# shellcheck disable=SC2086 # one word per process
		wait $started 2>/dev/null || true
		started=""
	fi
	end_engine
	rm -rf "$base/images" ${own:+"$own"}
}
trap end_run EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM
# A reader of its output that is gone, as a ctest hung up, must not end it
# before its way out: the shell's own word that a command was killed would.
# Caught, not ignored, SIGPIPE stays as it was for what it starts.
trap : PIPE

# Unpacked Debian 12 packages on PATH, so that the engine finds its runtime,
# conmon and containerd as an installed one would, and the libraries they
# need beyond what every Debian 12 or 13 has, on the library path: a
# machine of only apt lacks libdevmapper and GLib, and Debian 13 has another
# libsubid.
arch=$(dpkg --print-architecture)
case $engine in
podman) names="podman conmon runc golang-github-containers-common libgpgme11 libassuan0
	libdevmapper1.02.1 libglib2.0-0 libsubid4" ;;
docker) names="docker.io containerd runc libdevmapper1.02.1" ;;
esac
# shellcheck disable=SC2086 # one word per package
packages=$(sh "$here/../shared/fetch.sh" bookworm "$arch" $names) || skip "cannot fetch Debian 12's $names"
unpacked() {
	printf '%s\n' "$packages" | awk -v p="$1" '$1 == p { print $3 }'
}
PATH=$(unpacked runc)/usr/sbin:$PATH
export PATH

# The images, made meanwhile for all releases at once, each handed over as
# a link in the storage; makers holds a RELEASE:PID a maker.
makers=""
for s in $suites; do
	sh "$here/image.sh" "$s" "$source" "$base/images/$s.tar" >"$work/$s.image" 2>"$work/$s.image.log" &
	makers="$makers $s:$!"
	started="$started $!"
done
for m in $makers; do
	s=${m%:*} pid=${m#*:}
	rc=0
	wait "$pid" || rc=$?
	waited "$pid"
	[ "$rc" -eq 0 ] || fail "no image of $s (tests/containers/image.sh; its log: $work/$s.image.log):
$(log_errors "$work/$s.image.log" 30)"
done

# Only the engine takes the fetched libraries and a TMPDIR in its storage;
# mmdebstrap above keeps the machine's own libraries and the caller's
# TMPDIR, which apt's download user _apt must be able to reach, as it
# cannot reach a folder in root's home.
TMPDIR=$base/tmp
export TMPDIR
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
LD_LIBRARY_PATH=$(printf '%s\n' "$packages" | while read -r _ _ d; do
	for l in "$d/lib/$multiarch" "$d/usr/lib/$multiarch"; do
		[ ! -d "$l" ] || printf '%s:' "$l"
	done
done)
export LD_LIBRARY_PATH

case $engine in
podman)
	common=$(unpacked golang-github-containers-common)
	conmon=$(unpacked conmon)
	PATH=$(unpacked podman)/usr/bin:$PATH
	mkdir -p "$base/config" "$base/tmp" "$base/networks" "$base/xdg/config" "$base/xdg/data" "$base/xdg/run"
	# conmon runs "podman container cleanup" when a container exits, with
	# nothing of the environment but what is named here; without the
	# fetched libraries podman cannot start, the container is left
	# stopped, not exited, and "podman run" waits 20 seconds for it.
	# Docker's default capabilities, which CI's runners give; no limits
	# raised, since raising them takes CAP_SYS_RESOURCE; cgroups of the
	# engine's own, as runc needs them and crun of Debian 12 refuses a
	# hybrid hierarchy.
	cat >"$base/config/containers.conf" <<END
[containers]
default_capabilities = ["CHOWN", "DAC_OVERRIDE", "FOWNER", "FSETID", "KILL", "MKNOD",
  "NET_BIND_SERVICE", "NET_RAW", "SETFCAP", "SETGID", "SETPCAP", "SETUID", "SYS_CHROOT",
  "AUDIT_WRITE"]
default_ulimits = []
netns = "none"
seccomp_profile = "$common/usr/share/containers/seccomp.json"

[engine]
cgroup_manager = "cgroupfs"
conmon_path = ["$conmon/usr/bin/conmon"]
events_logger = "file"
runtime = "runc"
tmp_dir = "$state/tmp"
conmon_env_vars = ["PATH=$PATH", "LD_LIBRARY_PATH=$LD_LIBRARY_PATH"]
volume_path = "$base/volumes"

[engine.runtimes]
runc = ["$(unpacked runc)/usr/sbin/runc"]

[network]
network_config_dir = "$base/networks"
END
	cat >"$base/config/storage.conf" <<END
[storage]
driver = "overlay"
graphroot = "$base/root"
runroot = "$state/runroot"
END
	echo 'unqualified-search-registries = []' >"$base/config/registries.conf"
	# The images come from image.sh alone, never from a registry.
	mkdir -p "$base/home/.config/containers"
	echo '{ "default": [{ "type": "insecureAcceptAnything" }] }' \
		>"$base/home/.config/containers/policy.json"
	CONTAINERS_CONF=$base/config/containers.conf
	CONTAINERS_STORAGE_CONF=$base/config/storage.conf
	CONTAINERS_REGISTRIES_CONF=$base/config/registries.conf
	XDG_CONFIG_HOME=$base/xdg/config XDG_DATA_HOME=$base/xdg/data XDG_RUNTIME_DIR=$base/xdg/run
	export CONTAINERS_CONF CONTAINERS_STORAGE_CONF CONTAINERS_REGISTRIES_CONF
	export XDG_CONFIG_HOME XDG_DATA_HOME XDG_RUNTIME_DIR
	# A storage that an older layout of this folder left is made anew.
	client info >"$base/info" 2>&1 || {
		rm -rf "$base/root"
		client info >"$base/info" 2>&1
	} || {
		cat "$base/info"
		skip "Debian 12's podman cannot run here"
	}
	engine_up=1 ;;
docker)
	docker=$(unpacked docker.io)
	PATH=$docker/usr/sbin:$docker/usr/bin:$(unpacked containerd)/usr/bin:$PATH
	DOCKER_HOST=unix://$state/docker.sock DOCKER_CONFIG=$base/client
	export DOCKER_HOST DOCKER_CONFIG
	echo '{}' >"$base/daemon.json"
	dockerd --config-file "$base/daemon.json" --data-root "$base/data" --exec-root "$state/exec" \
		--host "$DOCKER_HOST" --pidfile "$base/docker.pid" --iptables=false --ip6tables=false \
		--ip-masq=false --bridge=none --exec-opt native.cgroupdriver=cgroupfs \
		>"$base/dockerd.log" 2>&1 &
	daemon=$!
	engine_up=1
	i=0
	until client version >/dev/null 2>&1; do
		i=$((i + 1))
		kill -0 "$daemon" 2>/dev/null || daemon=""
		if [ $i -gt 30 ] || [ -z "$daemon" ]; then
			tail -n 20 "$base/dockerd.log"
			skip "Debian 12's dockerd cannot run here"
		fi
		sleep 1
	done ;;
esac

# image_tag RELEASE: the tag of the release's image, imported once per key:
# the tarball's name. Those of older keys go.
image_tag() {
	echo "console-redirect-ci:$(basename "$(cat "$work/$1.image")" .tar)"
}
keep=""
for s in $suites; do
	tarball=$base/images/$s.tar
	tag=$(image_tag "$s")
	keep="$keep $tag"
	case $engine in
	podman) client image exists "$tag" || client import --quiet "$tarball" "$tag" >/dev/null ;;
	docker) client image inspect "$tag" >/dev/null 2>&1 || client import "$tarball" "$tag" >/dev/null ;;
	esac
	rm "$tarball"
done
for image in $(client images --format '{{.Repository}}:{{.Tag}}'); do
	case " $keep " in
	*" ${image#localhost/} "*) ;;
	*) client rmi "$image" >/dev/null ;;
	esac
done

# build RELEASE TERMINAL: one package build into $work/runs/RELEASE-TERMINAL,
# from a copy of the tree without its build trees.
build() {
	run=$work/runs/$1-$2
	mkdir -p "$run/src"
	tar -C "$source" --exclude=./build --exclude=./.git --exclude=./dist -cf - . | tar -C "$run/src" -xf -
	tag=$(image_tag "$1")
	set -- --rm --volume "$run:/build" --workdir /build/src
	[ "${run##*-}" = notty ] || set -- "$@" --tty
	[ "$engine" = podman ] || set -- "$@" --network none
	start=$(date +%s)
	rc=0
	client run "$@" "$tag" sh -c 'apt-get build-dep -y --no-install-recommends ./ &&
		dpkg-buildpackage -us -uc -b' >"$run/build.log" 2>&1 </dev/null || rc=$?
	echo "$rc $(($(date +%s) - start))" >"$run/result"
}

# builds holds a RELEASE-TERMINAL:PID a build.
builds=""
for s in $suites; do
	for t in notty tty; do
		build "$s" "$t" &
		builds="$builds $s-$t:$!"
		started="$started $!"
	done
done

failed=0
for b in $builds; do
	name=${b%:*} pid=${b#*:}
	s=${name%-*} t=${name#*-}
	run=$work/runs/$name
	# The build's shell, and how it ended: a shell that ended before it
	# wrote its result says nothing itself.
	status=0
	wait "$pid" || status=$?
	waited "$pid"
	rc="" seconds="?"
	[ ! -f "$run/result" ] || read -r rc seconds <"$run/result"
	# What dh_auto_test's ctest counted, and what it skipped.
	tr -d '\r' <"$run/build.log" | sed "s/$(printf '\033')\[[0-9;]*m//g" >"$run/plain.log"
	tests=$(grep -E '^[0-9]+% tests passed' "$run/plain.log" | tail -n 1)
	skips=$(sed -n 's/^[[:space:]]*[0-9]* - \([^ ]*\) (Skipped)$/\1/p' "$run/plain.log" | tr '\n' ' ')
	if [ -z "$rc" ]; then
		result="FAILED (its shell ended with status $status"
		[ "$status" -le 128 ] || result="$result, SIG$(kill -l "$status")"
		result="$result, before the engine's exit status was written)"
	elif [ "$rc" -eq 0 ] && ls "$run"/console-redirect_*.deb >/dev/null 2>&1; then
		result=passed
	else
		result="FAILED (exit $rc)"
	fi
	if [ "$result" != passed ]; then
		failed=1
		log_errors "$run/plain.log" 40
	fi
	# The layer's summary, which tests/all.sh shows from ctest's log as
	# every line that starts with vm:, kernel:, ssh:, board: or
	# containers: (its tests()).
	printf 'containers: %-6s %-8s %-5s %s in %s s; tests: %s%s\n' "$engine" "$s" "$t" \
		"$result" "$seconds" "${tests:-none}" "${skips:+; skipped: $skips}"
done

end_engine
left=$(processes)$(mounts)
[ -z "$left" ] || fail "the engine left behind: $left"
exit "$failed"

#!/bin/sh
# Runs the package's DEP-8 tests, refusals and redirect, on a board that is
# up, with autopkgtest's ssh virtualisation server: the .deb as the armhf
# tree built it, the tests of the source tree, root by the board user's
# sudo. The board is a machine of the run's own, booted from an image that
# is only read, so it is declared isolation-machine, which redirect needs.
# autopkgtest-virt-ssh puts UserKnownHostsFile=/dev/null and
# StrictHostKeyChecking=no before any option it is given, and ssh takes the
# first value of each; its ssh is therefore one that puts the caller's host
# key checking first. What autopkgtest adds to apt's configuration it takes
# away at its end, and what it leaves behind is removed, so that the road
# goes on with the board as before, the package installed; redirect itself
# gives the console back on every way out.
# usage: dep8.sh SSH_CONFIG DEB SRCDIR WORK
# where SSH_CONFIG is the road's ssh client configuration for the host vm,
# with strict host key checking, DEB the armhf package, SRCDIR the source
# tree with debian/tests, WORK a directory for this script alone, removed
# at its end.
set -eu
export LC_ALL=C
if [ $# -ne 4 ]; then
	echo "usage: dep8.sh SSH_CONFIG DEB SRCDIR WORK" >&2
	exit 2
fi
config=$1 deb=$2 src=$3
tests='refusals redirect'
# shellcheck source=/dev/null # lint reads it on its own
. "$(dirname "$0")/../shared/fail.sh"
says 'board: dep8:'
[ -f "$config" ] || fail "no ssh configuration $config"
[ -f "$deb" ] || fail "no package $deb"
[ -f "$src/debian/tests/control" ] || fail "no debian/tests/control in $src"
need autopkgtest:autopkgtest

# ssh -G prints what the configuration makes of host vm.
setting() {
	ssh -G -F "$config" vm | sed -n "s/^$1 //p"
}
known=$(setting userknownhostsfile)
if [ "$(setting stricthostkeychecking)" != true ] || [ ! -s "$known" ]; then
	fail "$config must check vm's host key: StrictHostKeyChecking yes and a UserKnownHostsFile with it"
fi
user=$(setting user)

rm -rf "$4"
mkdir -p "$4"
work=$(cd "$4" && pwd)
# autopkgtest's ssh runs in directories of its own.
config=$(cd "$(dirname "$config")" && pwd)/$(basename "$config")
deb=$(cd "$(dirname "$deb")" && pwd)/$(basename "$deb")
mux=$work/mux
run=''
# shellcheck disable=SC2317,SC2329 # the trap runs it
cleanup() {
	if [ -n "$run" ]; then
		kill "$run" 2>/dev/null || true
		wait "$run" || true
	fi
	# The shared connection is a daemon of its own, which lingers a minute
	# after its last client.
	if [ -S "$mux" ]; then
		ssh -F "$config" -o "ControlPath=$mux" -O exit vm 2>/dev/null || true
	fi
	rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' HUP INT TERM
exec </dev/null

mkdir "$work/bin" "$work/tmp" "$work/tree" "$work/tree/debian"
real=$(command -v ssh)
cat >"$work/bin/ssh" <<END
#!/bin/sh
exec '$real' -F '$config' -o StrictHostKeyChecking=yes -o 'UserKnownHostsFile=$known' -o 'ControlPath=$mux' "\$@"
END
chmod 755 "$work/bin/ssh"

# A built tree's debian directory: autopkgtest takes the tests from it and
# the package's name from its control, and builds nothing.
cp -R "$src/debian/control" "$src/debian/changelog" "$src/debian/tests" "$work/tree/debian/"
{ section=$(dpkg-deb -f "$deb" Section) && priority=$(dpkg-deb -f "$deb" Priority); } 2>"$work/dpkg.err" ||
	fail "dpkg-deb cannot read $deb: $(cat "$work/dpkg.err")"
echo "$(basename "$deb") $section $priority" >"$work/tree/debian/files"

# A command on the board, as autopkgtest's own.
on_board() {
	"$work/bin/ssh" vm "$@" 2>>"$work/ssh.err"
}
release=$(on_board 'sed -n "s/^VERSION_CODENAME=//p" /etc/os-release') ||
	fail "vm does not answer over ssh: $(cat "$work/ssh.err")"

# A run takes about a minute on an idle machine, seven where two boards
# share two busy cores; the limit is for a run that hangs.
start=$(date +%s)
set -- --output-dir="$work/out"
for t in $tests; do
	set -- "$@" --test-name="$t"
done
PATH=$work/bin:$PATH TMPDIR=$work/tmp timeout 900 autopkgtest "$@" "$deb" "$work/tree/" -- \
	ssh -H vm -l "$user" --capability isolation-machine >"$work/log" 2>&1 &
run=$!
rc=0
wait "$run" || rc=$?
run=''
took=$(($(date +%s) - start))

line='' failed=0
for t in $tests; do
	result=$(sed -n "s/^$t  *\([A-Z]*\).*/\1/p" "$work/out/summary" 2>/dev/null || true)
	line="$line${line:+, }$t ${result:-not run}"
	[ "$result" = PASS ] || failed=1
done
echo "board: dep8 on $release: $line in $took s"
[ "$rc" -eq 0 ] || failed=1

# autopkgtest leaves its ssh wrapper behind, and the lists of its own apt
# source, which its last apt-get update, without a network, keeps; the rest
# of apt's configuration is as before, and the package is installed.
# shellcheck disable=SC2016 # the board's shell expands it
on_board 'rm -f /tmp/autopkgtest-run-wrapper && sudo rm -f /var/lib/apt/lists/_tmp_autopkgtest.* &&
	! ls -d /etc/apt/*.d/*autopkgtest* /tmp/autopkgtest* 2>/dev/null &&
	[ "$(dpkg-query -W -f "\${Status}" console-redirect)" = "install ok installed" ]' >"$work/left" || {
	say "the board is left with autopkgtest's files, or without the package: $(cat "$work/left" "$work/ssh.err")"
	failed=1
}

if [ "$failed" -ne 0 ]; then
	say "autopkgtest exits $rc; its summary:"
	sed 's/^/#   /' "$work/out/summary" 2>/dev/null || true
	for t in $tests; do
		grep -Eq "^$t +PASS" "$work/out/summary" 2>/dev/null && continue
		for f in "$work/out/$t-stdout" "$work/out/$t-stderr"; do
			[ -s "$f" ] || continue
			echo "#   --- $(basename "$f")"
			sed 's/^/#   /' "$f"
		done
	done
	# Its trace and the errors in it, without the tests' output, shown
	# above; without a trace, what it printed.
	if [ -s "$work/out/log" ]; then
		echo "#   --- autopkgtest's trace, the end"
		sed '/: \[-*$/,/: -*\]$/d' "$work/out/log" | grep -E '^autopkgtest \[|[Ee]rror|^E: ' |
			tail -n 40 | sed 's/^/#   /'
	else
		echo "#   --- autopkgtest's output, the end"
		tail -n 40 "$work/log" | sed 's/^/#   /'
	fi
	exit 1
fi

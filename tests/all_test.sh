#!/bin/sh
# Interrupts tests/all.sh, as Ctrl-C does (SIGINT to its process group) and
# as a CI runner cancelling a job does (SIGTERM to it alone), while one
# preset's tests run in the foreground and the board layer's in the
# background. It runs in a tree of its own whose presets are tiny: each test
# stands for a virtual machine, a process that its script ends when told
# to. all.sh must end within seconds with 130 or 143, each stand-in's
# script must have ended its machine, nothing may be left running, and the
# summary must still tell what ran, and only that.
#   all_test.sh ALL WORK
set -eu
export LC_ALL=C
all=$1 work=$2

rm -rf "$work"
mkdir -p "$work/tree/tests/shared" "$work/bin"
# all.sh with the scripts it calls.
cp "$all" "$work/tree/tests/"
cp "$(dirname "$all")"/shared/*.sh "$work/tree/tests/shared/"
# Every package there, and no change to /etc: the suite's own checks are
# not what this test is about.
printf '#!/bin/sh\necho installed\n' >"$work/bin/dpkg-query"
printf '#!/bin/sh\n' >"$work/bin/usermod"
chmod +x "$work/bin/dpkg-query" "$work/bin/usermod"

# The stand-in: its "machine" is a sleep, ended by the script's cleanup, as
# tests/vm, ssh and board's scripts end qemu. With LEAVE set it passes at
# once and leaves its machine behind in a session of its own, as a daemon
# that a test forgot would be.
cat >"$work/tree/vm.sh" <<'END'
#!/bin/sh
if [ -n "${LEAVE-}" ]; then
	setsid sleep 300 </dev/null >/dev/null 2>&1 &
	echo "$!" >"$1.orphan"
	exit 0
fi
sleep 300 &
machine=$!
trap 'kill "$machine" 2>/dev/null; echo ended >"$1.ended"' EXIT
trap 'exit 1' HUP INT TERM
echo "$machine" >"$1.started"
wait "$machine"
END
cat >"$work/tree/CMakeLists.txt" <<'END'
cmake_minimum_required(VERSION 3.21)
project(fake NONE)
enable_testing()
add_test(NAME quick COMMAND true)
if(PRESET STREQUAL "armhf")
	add_test(NAME board.vm COMMAND sh ${CMAKE_SOURCE_DIR}/vm.sh ${CMAKE_SOURCE_DIR}/board)
	set_tests_properties(board.vm PROPERTIES LABELS board)
elseif(PRESET STREQUAL "native")
	add_test(NAME vm COMMAND sh ${CMAKE_SOURCE_DIR}/vm.sh ${CMAKE_SOURCE_DIR}/native)
endif()
END
presets=$(sh "$all" --presets)
# entries KIND FIELDS: one entry per preset of all.sh's, %s in FIELDS its name.
entries() {
	printf '"%s": [' "$1"
	sep=''
	for p in $presets; do
		printf '%s{ "name": "%s", %s }\n' "$sep" "$p" "$(printf '%s' "$2" | sed "s/%s/$p/g")"
		sep=','
	done
	printf ']'
}
{
	echo '{ "version": 3,'
	# shellcheck disable=SC2016 # cmake's own ${sourceDir}
	entries configurePresets '"binaryDir": "${sourceDir}/build/%s", "cacheVariables": { "PRESET": "%s" }'
	echo ','
	entries buildPresets '"configurePreset": "%s"'
	echo ','
	entries testPresets '"configurePreset": "%s"'
	echo '}'
} >"$work/tree/CMakePresets.json"

# all.sh runs in a session of its own, out of reach of what ends this test:
# told to end, this test tells all.sh.
pid=''
trap 'exit 1' HUP INT TERM
trap '[ -z "$pid" ] || { kill -TERM "$pid" 2>/dev/null; wait "$pid"; }' EXIT

failed=0
for how in INT TERM; do
	rm -f "$work/tree/board."* "$work/tree/native."*
	# A shell started in the background ignores SIGINT, and dash cannot
	# trap what it ignored on entry; a terminal's shell gives all.sh none.
	PATH=$work/bin:$PATH setsid env --default-signal=INT sh "$work/tree/tests/all.sh" \
		>"$work/$how.log" 2>&1 &
	pid=$!
	i=0
	until [ -f "$work/tree/board.started" ] && [ -f "$work/tree/native.started" ]; do
		i=$((i + 1))
		if [ $i -gt 600 ] || ! kill -0 "$pid" 2>/dev/null; then
			cat "$work/$how.log"
			echo "FAIL: the stand-ins did not start"
			kill -KILL "-$pid" 2>/dev/null || true
			exit 1
		fi
		sleep 0.1
	done
	machines="$(cat "$work/tree/board.started") $(cat "$work/tree/native.started")"
	start=$(date +%s)
	if [ "$how" = INT ]; then
		kill -INT "-$pid"
		want=130
	else
		kill -TERM "$pid"
		want=143
	fi
	rc=0
	wait "$pid" || rc=$?
	pid=''
	seconds=$(($(date +%s) - start))
	sed 's/^/	/' "$work/$how.log"
	problems=""
	[ "$rc" -eq "$want" ] || problems="$problems; exit $rc, want $want"
	[ "$seconds" -le 10 ] || problems="$problems; took $seconds s"
	for m in board native; do
		[ -f "$work/tree/$m.ended" ] || problems="$problems; $m's script did not end its machine"
	done
	# A machine whose script has ended is init's to reap: a zombie has ended.
	for m in $machines; do
		case $(ps -o stat= -p "$m") in
		'' | Z*) ;;
		*) problems="$problems; a machine still runs" ;;
		esac
	done
	left=$(pgrep -f -- "$work/tree/" || true)
	# shellcheck disable=SC2086 # one word per process
	[ -z "$left" ] || problems="$problems; left running: $(ps -o args= -p "$(echo $left | tr ' ' ',')")"
	grep -q '^armhf: 1 passed, 0 failed' "$work/$how.log" &&
		grep -q '^1 passed, 0 failed, 0 skipped$' "$work/$how.log" || problems="$problems; no tally of what ran"
	grep -q '^interrupted' "$work/$how.log" || problems="$problems; no word of the interrupt"
	if [ -n "$problems" ]; then
		echo "FAIL - SIG$how${problems#;}"
		failed=1
		# shellcheck disable=SC2086 # one word per process
		kill -KILL $left $machines 2>/dev/null || true
	else
		echo "ok - SIG$how: all.sh ended in $seconds s with $rc, its machines with it"
	fi
done

# A run whose tests pass but leave a process behind fails, names it, and
# ends it.
rm -f "$work/tree/board."* "$work/tree/native."*
rc=0
LEAVE=1 PATH=$work/bin:$PATH sh "$work/tree/tests/all.sh" >"$work/leave.log" 2>&1 || rc=$?
sed 's/^/	/' "$work/leave.log"
problems=""
[ "$rc" -eq 1 ] || problems="$problems; exit $rc, want 1"
grep -q '^still running after its test:$' "$work/leave.log" &&
	[ "$(grep -c ' sleep 300$' "$work/leave.log")" -eq 2 ] ||
	problems="$problems; the two processes left behind are not named"
grep -q '^failed: all still-running$' "$work/leave.log" || problems="$problems; not counted as a failure"
for m in board native; do
	[ -f "$work/tree/$m.orphan" ] || { problems="$problems; $m left nothing"; continue; }
	case $(ps -o stat= -p "$(cat "$work/tree/$m.orphan")") in
	'' | Z*) ;;
	*)
		problems="$problems; $m's process still runs"
		kill -KILL "$(cat "$work/tree/$m.orphan")" 2>/dev/null || true
		;;
	esac
done
if [ -n "$problems" ]; then
	echo "FAIL - left behind${problems#;}"
	failed=1
else
	echo "ok - a process left behind fails the run, named, and is ended"
fi
exit "$failed"

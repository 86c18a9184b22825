#!/bin/sh
# Runs fetch.sh offline against mirrors made here: a file:// mirror signed
# with a throw-away key, and a source on 127.0.0.1 that refuses connections.
# Each failure must be one line that says what and why, exit non-zero and
# leave no stamp; the next run with a good mirror must work in the same cache.
# usage: run.sh FETCH WORK unreachable|absent|signature|prune
set -eu
export LC_ALL=C
fetch=$1 work=$2 case=$3
# shellcheck source=/dev/null # lint reads it on its own
. "$(dirname "$0")/../shared/fail.sh"

need gpg:gpg gpg-agent:gpg-agent gpg-connect-agent:gpgconf ps:procps apt-get:apt dpkg-deb:dpkg
rm -rf "$work"
mkdir -p "$work"
work=$(cd "$work" && pwd)
export XDG_CACHE_HOME="$work/cache"
cache=$XDG_CACHE_HOME/console_redirect/bookworm/armhf
stamp=$cache/apt/updated
# gpg's agent socket lives in its home, whose path must be short. The agent
# leaves the session it was started in, so it is ended by the process id it
# gives; SIGINT ends it at once, and it is gone when it is a zombie.
GNUPGHOME=''
# shellcheck disable=SC2317,SC2329 # the trap runs it
cleanup() {
	[ -n "$GNUPGHOME" ] || return 0
	agent=$(gpg-connect-agent --no-autostart 'getinfo pid' /bye 2>/dev/null | sed -n 's/^D //p')
	if [ -n "$agent" ]; then
		kill -INT "$agent" 2>/dev/null || true
		i=0
		while [ $i -lt 100 ]; do
			case $(ps -o stat= -p "$agent") in
			'' | Z*) break ;;
			esac
			sleep 0.1
			i=$((i + 1))
		done
	fi
	rm -rf "$GNUPGHOME"
}
trap cleanup EXIT
trap 'exit 1' HUP INT TERM
GNUPGHOME=$(mktemp -d)
export GNUPGHOME
gpg --batch --quiet --passphrase '' --quick-generate-key test@invalid ed25519 sign never 2>/dev/null
gpg --batch --quiet --export >"$work/key.gpg"
mirror=$work/mirror
good=file://$mirror
# apt retries a refused connection, with pauses, three times by default.
export APT_CONFIG="$work/apt.conf"
echo 'Acquire::Retries "0";' >"$APT_CONFIG"

# deb PACKAGE VERSION [DEPENDS]: builds a tiny armhf package into the pool.
deb() {
	d=$work/src/$1_$2
	mkdir -p "$d/DEBIAN" "$d/usr/share/doc/$1" "$mirror/pool"
	printf 'Package: %s\nVersion: %s\nArchitecture: armhf\nMaintainer: test <test@invalid>\nDescription: test\n' \
		"$1" "$2" >"$d/DEBIAN/control"
	[ -z "${3:-}" ] || echo "Depends: $3" >>"$d/DEBIAN/control"
	echo "$1 $2" >"$d/usr/share/doc/$1/version"
	dpkg-deb -Zgzip --root-owner-group --build "$d" "$mirror/pool/$1_$2_armhf.deb" >/dev/null
}

# publish: indexes what is in the pool, signed with the throw-away key.
publish() {
	dists=$mirror/dists/bookworm
	mkdir -p "$dists/main/binary-armhf"
	for f in "$mirror"/pool/*.deb; do
		dpkg-deb -f "$f" Package Version Architecture Depends
		echo "Filename: pool/${f##*/}"
		echo "Size: $(stat -c %s "$f")"
		echo "SHA256: $(sha256sum "$f" | cut -d ' ' -f 1)"
		echo
	done >"$dists/main/binary-armhf/Packages"
	p=main/binary-armhf/Packages
	{
		printf 'Suite: bookworm\nCodename: bookworm\nDate: %s\n' "$(date -u -R)"
		printf 'Architectures: armhf\nComponents: main\nSHA256:\n'
		printf ' %s %s %s\n' "$(sha256sum "$dists/$p" | cut -d ' ' -f 1)" \
			"$(stat -c %s "$dists/$p")" "$p"
	} >"$dists/Release"
	rm -f "$dists/InRelease"
	gpg --batch --quiet --clearsign -o "$dists/InRelease" "$dists/Release"
}

# run URI KEYRING NAME...: fetch.sh's output in $work/out and $work/err.
run() {
	uri=$1 keyring=$2
	shift 2
	status=0
	CONSOLE_REDIRECT_MIRROR=$uri CONSOLE_REDIRECT_KEYRING=$keyring \
		sh "$fetch" bookworm armhf "$@" >"$work/out" 2>"$work/err" || status=$?
}

# refused WANT: the last run failed with one line matching WANT, and no stamp.
refused() {
	[ "$status" -ne 0 ] || fail "exit 0; printed: $(cat "$work/out")"
	[ "$(wc -l <"$work/err")" -eq 1 ] || fail "not one line: $(cat "$work/err")"
	grep -q -e "$1" "$work/err" || fail "want '$1', got: $(cat "$work/err")"
	[ ! -e "$stamp" ] || fail "stamp left after: $(cat "$work/err")"
	echo "ok refused: $(cat "$work/err")"
}

# fetched PACKAGE VERSION: the last run succeeded and unpacked that version.
fetched() {
	[ "$status" -eq 0 ] || fail "exit $status: $(cat "$work/err")"
	dir=$cache/$1_$2
	grep -qx "$1 $2 $dir" "$work/out" || fail "want '$1 $2 $dir', got: $(cat "$work/out")"
	[ "$(cat "$dir/usr/share/doc/$1/version")" = "$1 $2" ] || fail "$dir holds no $1 $2"
	grep -qx "Package: $1" "$dir/DEBIAN/control" || fail "$dir has no DEBIAN/control"
	[ -e "$stamp" ] || fail "no stamp after a good refresh"
	echo "ok fetched $1 $2"
}

deb hello 1.0
publish
case $case in
unreachable)
	# Port 1 on the loopback: nothing listens, so the connection is refused.
	run http://127.0.0.1:1/debian "$work/key.gpg" hello
	refused '^fetch: cannot update the bookworm armhf lists: .*Connection refused'
	run "$good" "$work/key.gpg" hello
	fetched hello 1.0
	# The mirror gone, with day-old lists: what is cached still serves.
	touch -d '2 days ago' "$stamp"
	mv "$mirror" "$mirror.gone"
	run "$good" "$work/key.gpg" hello
	[ "$status" -eq 0 ] || fail "cached, yet exit $status: $(cat "$work/err")"
	grep -q '^fetch: using what is cached; cannot update the bookworm armhf lists: ' "$work/err" ||
		fail "no warning: $(cat "$work/err")"
	[ ! -e "$stamp" ] || fail "stamp left after a failed refresh"
	echo "ok offline, cached: $(cat "$work/err")"
	;;
absent)
	run "$good" "$work/key.gpg" hello absent
	[ "$status" -ne 0 ] || fail "exit 0; printed: $(cat "$work/out")"
	[ "$(cat "$work/err")" = "fetch: bookworm has no absent for armhf" ] ||
		fail "got: $(cat "$work/err")"
	echo "ok refused: $(cat "$work/err")"
	deb absent 3
	publish
	run "$good" "$work/key.gpg" absent
	fetched absent 3
	;;
signature)
	# Signed by a key that Debian's archive keyring does not hold, in the
	# words of gpgv (apt 2, Debian 12) or of sqv (apt 3, Debian 13).
	run "$good" /usr/share/keyrings/debian-archive-keyring.gpg hello
	refused '^fetch: cannot update the bookworm armhf lists: .*\(NO_PUBKEY\|Missing key [0-9A-F]*, which is needed to verify signature\)'
	# Signed, then changed: the index no longer matches the signature,
	# which gpgv calls BADSIG and sqv a manipulated message.
	sed -i 's/^Components: main$/Components: main contrib/' "$mirror/dists/bookworm/InRelease"
	run "$good" "$work/key.gpg" hello
	refused '^fetch: cannot update the bookworm armhf lists: .*\(The following signatures were invalid: BADSIG [0-9A-F]\+\|Verifying signature: *Message has been manipulated\)'
	publish
	run "$good" "$work/key.gpg" hello
	fetched hello 1.0
	;;
prune)
	deb linux-image-1-test 1
	deb linux-image-1-test-lpae 1
	deb linux-image-test 1 linux-image-1-test
	publish
	run "$good" "$work/key.gpg" hello linux-image-test linux-image-1-test-lpae
	fetched hello 1.0
	fetched linux-image-1-test 1
	rm "$mirror"/pool/*
	deb hello 2.0
	deb linux-image-2-test 2
	deb linux-image-1-test-lpae 1
	deb linux-image-test 2 linux-image-2-test
	publish
	touch -d '2 days ago' "$stamp"
	run "$good" "$work/key.gpg" hello linux-image-test
	fetched hello 2.0
	fetched linux-image-2-test 2
	for gone in hello_1.0 linux-image-1-test_1; do
		[ ! -e "$cache/$gone" ] || fail "$gone is still cached"
	done
	# Another flavour is not a predecessor.
	[ -d "$cache/linux-image-1-test-lpae_1" ] || fail "linux-image-1-test-lpae_1 was removed"
	echo "ok superseded versions removed"
	;;
*)
	fail "unknown case $case"
	;;
esac

#!/bin/sh
# Downloads Debian packages of any suite and architecture through a private
# apt configuration, verified by apt's signature checks as usual, and
# unpacks each one, with its control files in DEBIAN/ as dpkg-deb -R lays
# them out, into a cache that outlives build trees and clones.
# A kernel metapackage (linux-image-armmp, linux-image-arm64) is followed to
# the image package it depends on. Prints "PACKAGE VERSION DIR" per NAME.
# Needs no root: the machine's apt configuration is only read, for its mirror.
# The lists are refreshed once a day, and whenever a name is not cached; a
# failed refresh leaves no stamp, so the next run tries again. After a
# successful fetch, other versions of the packages fetched, and the kernel
# packages of the same flavour (image, binary, modules, base, headers) of an
# ABI that a metapackage no longer names, are removed, except those in use.
# The folders printed stay while the process that ran fetch.sh runs: each
# fetch leaves a claim on them, a file in the cache's claims/ named after
# that process and locked by a tail that ends with it. So call it from the
# process that uses the folders, not from a subshell that ends before.
# A later fetch by the same process may remove what it was given before.
# For the offline tests alone: CONSOLE_REDIRECT_MIRROR=URI stands for the
# machine's mirrors (one source, "URI SUITE main"), and
# CONSOLE_REDIRECT_KEYRING=FILE for Debian's archive keyring.
# usage: fetch.sh SUITE ARCH NAME...
set -eu

if [ $# -lt 3 ]; then
	echo "usage: fetch.sh SUITE ARCH NAME..." >&2
	exit 2
fi
suite=$1 arch=$2
shift 2
case $suite in
bullseye | bookworm | trixie | unstable) ;;
*)
	echo "fetch: unknown suite $suite" >&2
	exit 2
	;;
esac

keyring=${CONSOLE_REDIRECT_KEYRING:-/usr/share/keyrings/debian-archive-keyring.gpg}
if [ ! -r "$keyring" ]; then
	echo "fetch: needs $keyring (Debian package debian-archive-keyring)" >&2
	exit 1
fi
base=${XDG_CACHE_HOME:-$HOME/.cache}/console_redirect/$suite/$arch
apt=$base/apt

# Prints the first URI of the machine's deb sources whose suites do (1) or
# do not (0) end in -security, from deb822 files and the one-line list.
mirror() {
	for f in /etc/apt/sources.list.d/*.sources; do
		[ -f "$f" ] || continue
		awk -v want="$1" '
		function flush() {
			if (types ~ /(^| )deb( |$)/ && enabled != "no" && uri != "") {
				n = split(suites, s, " ")
				for (i = 1; i <= n; i++)
					if ((s[i] ~ /-security$/) == want) {
						print uri
						exit
					}
			}
			types = suites = uri = enabled = ""
		}
		/^[ \t]*#/ { next }
		/^[ \t]*$/ { flush(); next }
		tolower($1) == "types:" { $1 = ""; types = $0 }
		tolower($1) == "suites:" { $1 = ""; suites = $0 }
		tolower($1) == "uris:" { uri = $2 }
		tolower($1) == "enabled:" { enabled = tolower($2) }
		END { flush() }' "$f"
	done
	for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
		[ -f "$f" ] || continue
		awk -v want="$1" '
		$1 == "deb" {
			sub(/\[[^]]*\][ \t]*/, "")
			if (($3 ~ /-security$/) == want) {
				print $2
				exit
			}
		}' "$f"
	done
}

if [ -n "${CONSOLE_REDIRECT_MIRROR:-}" ]; then
	main_uri=$CONSOLE_REDIRECT_MIRROR
	security_uri=""
else
	main_uri=$(mirror 0 | head -n 1)
	security_uri=$(mirror 1 | head -n 1)
	if [ -z "$main_uri" ]; then
		echo "fetch: no Debian mirror in the machine's apt sources" >&2
		exit 1
	fi
	if [ -z "$security_uri" ] && [ "${main_uri%/debian}" != "$main_uri" ]; then
		security_uri=${main_uri%/debian}/debian-security
	fi
fi

# One caller at a time per suite and architecture: they share lists and
# cache, and everything below, every write into the cache included, holds
# this lock.
mkdir -p "$base"
exec 9>"$base/lock"
flock 9
# apt's and dpkg-deb's temporary files, and the package being unpacked, go
# on every way out; a run killed outright leaves them, and a half-removed
# folder (NAME.tmp), to the next.
tmp=$apt/tmp
unpacking=""
cleanup() {
	rm -rf "$tmp" ${unpacking:+"$unpacking"}
}
trap cleanup EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM
rm -rf "$tmp" "$base"/*.tmp
claims=$base/claims
mkdir -p "$claims"
claim=$claims/$PPID
# A claim no tail holds any more is stale.
for f in "$claims"/*; do
	[ ! -f "$f" ] || flock -n "$f" rm -f "$f" || true
done
mkdir -p "$apt/lists/partial" "$apt/archives/partial" "$apt/cache" \
	"$apt/parts" "$apt/preferences.d" "$tmp"
TMPDIR=$tmp
export TMPDIR
rm -f "$apt/cache/pkgcache.bin" "$apt/cache/srcpkgcache.bin"

# Unstable's Release may be past its Valid-Until date on a mirror that is a
# snapshot; its signature is still checked. Every other suite's date is.
{
	opts="arch=$arch signed-by=$keyring"
	[ "$suite" != unstable ] || opts="$opts check-valid-until=no"
	echo "deb [$opts] $main_uri $suite main"
	if [ -z "${CONSOLE_REDIRECT_MIRROR:-}" ] && [ "$suite" != unstable ]; then
		echo "deb [$opts] $main_uri $suite-updates main"
		[ -z "$security_uri" ] || echo "deb [$opts] $security_uri $suite-security main"
	fi
} >"$apt/sources.list"
: >"$apt/status"

# A transient failure of the mirror is retried, waiting 1, 2, 4 and 8 s in
# turn, unless apt's configuration names its own number of retries.
retries=""
[ -n "$(apt-config shell v Acquire::Retries)" ] || retries=4

# The machine's apt.conf.d stays in force (proxies, index settings); its
# sources, preferences, architectures and package state do not. As root,
# apt would download as _apt, who may not write into root's cache. The
# lists stay compressed, without translations, and apt's binary caches are
# not kept: 10 MB a suite instead of 150.
aptopts() {
	"$@" -q -o Dir::Etc::SourceList="$apt/sources.list" \
		-o Dir::Etc::SourceParts="$apt/parts" \
		-o Dir::Etc::Preferences="$apt/preferences" \
		-o Dir::Etc::PreferencesParts="$apt/preferences.d" \
		-o Dir::State="$apt" -o Dir::State::Lists="$apt/lists" \
		-o Dir::State::status="$apt/status" \
		-o Dir::Cache="$apt/cache" -o Dir::Cache::Archives="$apt/archives" \
		-o APT::Architecture="$arch" -o APT::Architectures="$arch" \
		-o APT::Sandbox::User="$(id -un)" \
		-o Acquire::GzipIndexes=true -o Acquire::Languages=none \
		-o Dir::Cache::pkgcache= -o Dir::Cache::srcpkgcache= \
		${retries:+-o Acquire::Retries="$retries"}
}

# apt names the mirror; what is shown here does not.
unnamed() {
	sed 's#://[^/ ]*#://MIRROR#g'
}

# Prints apt's errors and warnings in what it said, on one line, or nothing.
said() {
	sed -n 's/^[EW]: //p' | unnamed |
		awk 'NR > 1 { printf "; " } { printf "%s", $0 } END { if (NR) print "" }'
}

# What went wrong in the last refresh of the lists, empty if nothing did.
problem=""
updated=0
update() {
	[ "$updated" -eq 0 ] || return 0
	updated=1
	log=$(aptopts apt-get update 2>&1) || true
	# A suite may lack an index for the architecture (bullseye-security
	# has no armhf one, a 404): that alone still counts as fresh lists.
	problem=$(printf '%s\n' "$log" | grep -v -e '  404  Not Found' \
		-e '^[EW]: Some index files failed to download' | said)
	if [ -z "$problem" ]; then
		touch "$apt/updated"
	else
		rm -f "$apt/updated"
	fi
}

# Prints where package $1 of version $2 is unpacked; apt's way with epochs.
dirof() {
	echo "$base/${1}_$(echo "$2" | sed 's/:/%3a/g')"
}

# Prints the image package a kernel metapackage depends on, else $1 itself.
image() {
	case $1 in
	linux-image-*) ;;
	*)
		echo "$1"
		return
		;;
	esac
	dep=$(aptopts apt-cache depends "$1" 2>/dev/null |
		sed -n 's/^ *Depends: \(linux-image-[^ ]*\)$/\1/p' | head -n 1)
	echo "${dep:-$1}"
}

# The mirror keeps only current packages, so lists older than a day may
# name a version that no longer downloads.
if [ -z "$(find "$apt/updated" -mmin -1440 2>/dev/null)" ]; then
	update
fi

# Writes "NAME PACKAGE VERSION" per name to $apt/resolved, VERSION "-" where
# apt has none; one apt-cache run for all, as each run reads the whole index.
resolve() {
	for name; do
		echo "$name $(image "$name")"
	done >"$apt/names"
	# shellcheck disable=SC2046 # one word per package
	aptopts apt-cache policy $(cut -d ' ' -f 2 "$apt/names") 2>/dev/null | awk '
		/^[^ ]/ { pkg = $1; sub(/:$/, "", pkg) }
		$1 == "Candidate:" && $2 != "(none)" { print pkg, $2 }' >"$apt/candidates"
	awk 'FILENAME == ARGV[1] { v[$1] = $2; next } { print $1, $2, ($2 in v ? v[$2] : "-") }' \
		"$apt/candidates" "$apt/names" >"$apt/resolved"
}

# True when every name resolved to a version that is unpacked here.
cached() {
	while read -r name pkg version; do
		[ "$version" != - ] && [ -f "$(dirof "$pkg" "$version")/DEBIAN/control" ] || return 1
	done <"$apt/resolved"
}

resolve "$@"
if ! cached; then
	update
	resolve "$@"
fi
while read -r name pkg version; do
	if [ "$version" = - ]; then
		if [ -n "$problem" ]; then
			echo "fetch: cannot update the $suite $arch lists: $problem" >&2
		else
			echo "fetch: $suite has no $name for $arch" >&2
		fi
		exit 1
	fi
	dir=$(dirof "$pkg" "$version")
	if [ ! -f "$dir/DEBIAN/control" ]; then
		unpacking=$dir.tmp
		rm -rf "$unpacking"
		mkdir -p "$unpacking/deb"
		# apt-get download checks the file against the signed index.
		if ! got=$(cd "$unpacking/deb" && aptopts apt-get download "$pkg=$version" 2>&1 </dev/null); then
			echo "fetch: cannot download $pkg $version for $suite $arch; apt said:" >&2
			lines=$(printf '%s\n' "$got" | grep -E '^[EW]: ') || lines=$(printf '%s\n' "$got" | tail -n 5)
			printf '%s\n' "$lines" | unnamed | sed 's/^/  /' >&2
			[ -z "$problem" ] || echo "fetch: nor update the $suite $arch lists: $problem" >&2
			exit 1
		fi
		# As dpkg-deb lays out a package to build: its control files in DEBIAN/.
		dpkg-deb -R "$unpacking"/deb/*.deb "$unpacking/root"
		rm -rf "$dir"
		mv "$unpacking/root" "$dir"
		rm -rf "$unpacking"
		unpacking=""
	fi
	echo "$pkg $version $dir"
done <"$apt/resolved"

[ -z "$problem" ] ||
	echo "fetch: using what is cached; cannot update the $suite $arch lists: $problem" >&2

# The claim: the folders given to the caller, in its file of claims/, which
# a tail holds locked, shared with the caller's other fetches, until the
# caller ends. It keeps open only the claim, and no folder busy.
while read -r name pkg version; do
	dirof "$pkg" "$version"
done <"$apt/resolved" >>"$claim"
exec 8<"$claim"
flock -s 8
(cd / && exec tail --pid="$PPID" -s 0.2 -f /dev/null </dev/null >/dev/null 2>&1 9>&-) &
exec 8<&-

# True when another caller's claim, still held, names folder $1.
claimed() {
	for f in "$claims"/*; do
		if [ "$f" != "$claim" ] && grep -qxF "$1" "$f" 2>/dev/null &&
			! flock -n "$f" true; then
			return 0
		fi
	done
	return 1
}

# What this fetch superseded: other versions of each package, and for a
# kernel metapackage (linux-image-FLAVOUR, which names linux-image-ABI-FLAVOUR)
# every linux-*-OTHERABI-FLAVOUR, kernel image, binary, modules and base alike.
# Renamed first, so that a removal cut short never looks like a package.
while read -r name pkg version; do
	keep=$(dirof "$pkg" "$version")
	set -- "$base/${pkg}_"*
	case $name in
	linux-image-*)
		if [ "$name" != "$pkg" ]; then
			flavour=${name#linux-image-}
			abi=${pkg#linux-image-}
			abi=${abi%-"$flavour"}
			for dir in "$base"/linux-*-*-"$flavour"_*; do
				case ${dir##*/} in
				linux-*-"$abi-$flavour"_*) ;;
				*) set -- "$@" "$dir" ;;
				esac
			done
		fi
		;;
	esac
	for dir; do
		if [ "$dir" != "$keep" ] && [ -d "$dir" ] && ! claimed "$dir"; then
			mv "$dir" "$dir.tmp"
			rm -rf "$dir.tmp"
		fi
	done
done <"$apt/resolved"

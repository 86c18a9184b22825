#!/bin/sh
# Prints the sources of a Debian suite on the machine's own mirrors as
# one-line "deb URI SUITE COMPONENT" entries, for mmdebstrap and apt: apt
# reads the machine's sources, in either format, as its index targets. The
# mirrors are those the machine uses for its own release, Debian 12
# (bookworm) or 13 (trixie); with no SUITE, that release is the suite.
#   sources.sh [bookworm|trixie|unstable]
#   sources.sh release        prints the machine's own release
set -eu
# Without --no-release-info apt lists only the targets whose Release file it
# has downloaded: nothing on a new machine before its first apt-get update.
# shellcheck disable=SC2016 # apt's own placeholders
targets=$(apt-get indextargets --no-release-info \
	--format '$(REPO_URI) $(RELEASE) $(COMPONENT)' 'Created-By: Packages') || {
	echo "sources: apt cannot read the machine's apt sources, as it says above" >&2
	exit 1
}
targets=$(printf '%s\n' "$targets" | sort -u)
# The newest of the releases the suite supports that the sources name.
own=$(printf '%s\n' "$targets" | awk '
	$2 == "bookworm" && own == "" { own = $2 }
	$2 == "trixie" { own = $2 }
	END { print own }')
if [ -z "$own" ]; then
	named=$(printf '%s\n' "$targets" | awk 'NF && !seen[$2]++ { printf "%s%s", sep, $2; sep = ", " }')
	echo "sources: the machine's apt sources name ${named:+only }${named:-no suite of binary packages (deb)};" \
		"the suite needs a mirror of Debian 12 (bookworm) or 13 (trixie), by codename, in /etc/apt/sources.list.d/" >&2
	exit 1
fi
suite=${1:-$own}
case $suite in
release)
	echo "$own"
	exit 0
	;;
bookworm | trixie) pockets="$suite $suite-updates" security=$suite-security ;;
unstable) pockets=unstable security='' ;;
*)
	echo "usage: sources.sh [bookworm|trixie|unstable|release]" >&2
	exit 2
	;;
esac
printf '%s\n' "$targets" | awk -v own="$own" -v pockets="$pockets" -v security="$security" '
	$2 == own && uri == "" { uri = $1 }
	$2 == own && $1 == uri && !comp[$3]++ { comps = comps " " $3 }
	$2 == own "-security" && secure == "" { secure = $1 }
	$2 == own "-security" && $1 == secure && !seccomp[$3]++ { seccomps = seccomps " " $3 }
	END {
		n = split(pockets, pocket, " ")
		for (i = 1; i <= n; i++)
			print "deb " uri " " pocket[i] comps
		if (security != "" && secure != "")
			print "deb " secure " " security seccomps
	}'

#!/bin/bash
# Starts the bootstrapper beside this script and starts it again each time it exits with 42 (it asks for
# a relaunch, for example after updating itself), at most five more times. A rerun gets the same
# arguments, unless the bootstrapper left the next run's arguments (its client kept only some switches)
# in the file named by KESTREL_RELAUNCH_ARGS_FILE, each one NUL-terminated: those are the arguments from
# then on. The file is read as data only and removed before the rerun. Any other status, or the sixth
# 42, is the script's own. Every start waits on this script, so it uses bash's own words wherever bash
# has them instead of starting programs.

# The folder of the script itself: a launcher is often a link to it from elsewhere (in PATH, say), so
# a link is followed to the script, through a chain and relative targets alike; only then is a program
# started. Any byte may be in the name, a trailing newline too: each value taken from a command's
# output carries a sentinel past it, which is cut off again.
self=$0
if [ -L "$self" ] && resolved=$(readlink -f -- "$self" && printf x); then
	self=${resolved%$'\nx'}
fi
case $self in
*/*) here=${self%/*} ;;
*) here=. ;;
esac
# Made absolute in a subshell, so the starter's own working directory stays. A relative name gets "./"
# first: cd then never looks it up in CDPATH (which also makes it print the folder), and a name that
# begins with "-" is no option.
case $here in
'') here=/ ;;
/*) ;;
*) here=./$here ;;
esac
if absolute=$(cd -- "$here" && printf '%sx' "$PWD"); then
	here=${absolute%x}
fi

# A directory of our own for the arguments file, so nothing else can plant or read one there. The
# bootstrapper may leave root for the install directory's owner, who must still be able to write it
# (a directory root made is root's already when root owns the install directory).
if args_dir=$(mktemp -d "${TMPDIR:-/tmp}/duduzoziro.XXXXXX"); then
	trap 'rm -rf -- "$args_dir"' EXIT
	if [ "$EUID" -eq 0 ] && [ ! -O "$here" ]; then
		chown -- "$(stat -c %u -- "$here")" "$args_dir"
	fi
	export KESTREL_RELAUNCH_ARGS_FILE="$args_dir/relaunchargs"
else
	unset KESTREL_RELAUNCH_ARGS_FILE
fi

args=("$@")

# Takes the arguments the last run left, if any, and removes the file.
take_relaunch_args() {
	[ -n "$KESTREL_RELAUNCH_ARGS_FILE" ] || return
	if [ -f "$KESTREL_RELAUNCH_ARGS_FILE" ] && [ ! -L "$KESTREL_RELAUNCH_ARGS_FILE" ]; then
		mapfile -d '' -t args < "$KESTREL_RELAUNCH_ARGS_FILE"
	fi
	rm -f -- "$KESTREL_RELAUNCH_ARGS_FILE"
}

"$here/linux32/duduzoziro" "${args[@]}"
status=$?
reruns=0
while [ "$status" -eq 42 ] && [ "$reruns" -lt 5 ]; do
	reruns=$((reruns + 1))
	take_relaunch_args
	"$here/linux32/duduzoziro" "${args[@]}"
	status=$?
done
exit "$status"

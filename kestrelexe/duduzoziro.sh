#!/bin/sh
# Starts the bootstrapper beside this script and starts it again, with the same arguments, each time it
# exits with 42 (it asks for a relaunch, for example after updating itself), at most five more times.
# Any other status, or the sixth 42, is the script's own.

here=$(cd "$(dirname "$0")" && pwd)

"$here/linux32/duduzoziro" "$@"
status=$?
reruns=0
while [ "$status" -eq 42 ] && [ "$reruns" -lt 5 ]; do
	reruns=$((reruns + 1))
	"$here/linux32/duduzoziro" "$@"
	status=$?
done
exit "$status"

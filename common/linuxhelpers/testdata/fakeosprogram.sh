#!/bin/sh
# Stands in for a privileged OS program: prints its arguments NUL-separated, writes them the same way
# into $KESTREL_FAKE_MARKER when that is set, and exits with $KESTREL_FAKE_EXIT (default 0).
printf '%s\0' "$@"
if [ -n "$KESTREL_FAKE_MARKER" ]; then
	printf '%s\0' "$@" >"$KESTREL_FAKE_MARKER"
fi
exit "${KESTREL_FAKE_EXIT:-0}"

#!/bin/sh
# Stands in for an outside program that reports through its output (lsof, lsb_release): prints
# $KESTREL_FAKE_OUTPUT with printf's backslash escapes, writes its arguments NUL-separated into
# $KESTREL_FAKE_MARKER when that is set, and exits with $KESTREL_FAKE_EXIT (default 0).
printf '%b' "$KESTREL_FAKE_OUTPUT"
if [ -n "$KESTREL_FAKE_MARKER" ]; then
	printf '%s\0' "$@" >"$KESTREL_FAKE_MARKER"
fi
exit "${KESTREL_FAKE_EXIT:-0}"

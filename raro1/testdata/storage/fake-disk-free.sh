#!/bin/sh
# Stand-in for the user's disk-free program: records the path it was given, prints the reply the test
# left in $KESTREL_FAKE_DIR and ends with the status the test asked for.
printf '%s' "$1" > "$KESTREL_FAKE_DIR/disk-free-arg"
cat "$KESTREL_FAKE_DIR/disk-free-reply" 2>/dev/null
exit "${KESTREL_FAKE_EXIT:-0}"

#!/bin/sh
# Stand-in for the ChromeOS disk program: logs each command line to $KESTREL_FAKE_DIR/calls and prints
# the reply file the test left for that command ("<command>.json").
echo "$*" >> "$KESTREL_FAKE_DIR/calls"
cat "$KESTREL_FAKE_DIR/$1.json" 2>/dev/null

#!/bin/sh
# Writes the prefix variable and then each argument on a line of its own to args.txt in the working directory.
{
	printf 'prefix=%s\n' "$KESTREL_TEST_PREFIX"
	for arg in "$@"; do
		printf '%s\n' "$arg"
	done
} > args.txt

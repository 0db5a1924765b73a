#!/usr/bin/env bash
# Runs one test executable whole, in one process, as a developer running it by hand does: the command
# of its CTest test "<executable>" (label whole, plain build). Usage: runwhole.sh SECONDS LOG PROGRAM [ARGS...]
# The program gets SECONDS, then it and what it started are killed. Its whole output goes to LOG; what
# is printed here is the test framework's summary and, for each test that failed, that test's own
# output (from its "[ RUN ]" line to its "[  FAILED  ]" line). A run that ends without its summary (a
# crash, an abort, the time limit) shows the output of the test it was in. Answers the program's status.
set -u
limit=$1 log=$2
shift 2

timeout -k 30 "$limit" "$@" >"$log" 2>&1
status=$?

awk -v status="$status" -v limit="$limit" -v logfile="$log" '
  { tail[NR % 40] = $0 }
  /^\[ RUN      \] / { test = substr($0, 14); block = ""; running = 1 }
  running { block = block $0 "\n" }
  running && /^\[       OK \] / { running = 0 }
  running && /^\[  SKIPPED \] / { running = 0 }
  running && /^\[  FAILED  \] / { printf "%s\n", block; running = 0 }
  /^\[==========\] .* ran\./ { summary = 1 }
  summary { print }
  summary && /^\[  FAILED  \] / { failed = 1 }
  END {
    if (running) {
      printf "%s", block
      if (status == 124 || status == 137)
        printf "== timed out after %s s in %s\n", limit, test
      else
        printf "== the run ended (status %s) in %s\n", status, test
    } else if (status != 0 && !failed) {
      # Before the first test, after the last or after the summary: the end of the output says more.
      for (i = NR - 39; i <= NR; ++i)
        if (i > 0)
          print tail[i % 40]
      printf "== the run ended with status %s outside any test\n", status
    }
    if (status != 0)
      printf "== its whole output: %s\n", logfile
  }
' "$log"
exit "$status"

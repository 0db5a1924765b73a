#!/usr/bin/env bash
# Runs one test executable whole, in one process, as a developer running it by hand does: the command
# of its CTest test "<executable>" (label whole, plain build).
# Usage: runwhole.sh [--shuffle] SECONDS LOG PROGRAM [ARGS...]
# The program gets SECONDS, then it and what it started are killed. Its whole output goes to LOG; what
# is printed here is the test framework's summary and, for each test that failed, that test's own
# output (from its "[ RUN ]" line to its "[  FAILED  ]" line). A run that ends without its summary (a
# crash, an abort, an exit in the middle of a test, the time limit) shows the output of the test it
# was in.
# The run passes only when the program ends with status 0 after its summary, that summary counts every
# test the program lists for the same arguments, and the framework's premature-exit file is gone: a
# test that calls exit( 0 ) ends its program with status 0 and leaves the tests after it unrun.
# The names of the skipped tests go to LOG's name with .skipped for .log (no file when none is), for
# the stage to print.
# --shuffle: the tests run in an order shuffled with the seed KESTREL_SHUFFLE_SEED, or a random one
# (1 to 99999); a failed run prints its seed and the command that repeats it.
set -u
shuffle=()
if [ "${1:-}" = --shuffle ]; then
  seed=${KESTREL_SHUFFLE_SEED:-$(( (RANDOM * 32768 + RANDOM) % 99999 + 1 ))}
  shuffle=(--gtest_shuffle --gtest_random_seed="$seed")
  shift
fi
limit=$1 log=$2
shift 2
skipped=${log%.log}.skipped unfinished=${log%.log}.unfinished
rm -f "$skipped" "$unfinished"

# Every test the run should go through, the disabled ones included (the summary counts those apart).
list=$(timeout -k 30 "$limit" "$@" "${shuffle[@]}" --gtest_list_tests 2>"$log")
status=$?
if [ "$status" -ne 0 ]; then
  printf '%s\n' "$list"
  cat "$log"
  echo "== listing its tests failed (status $status)"
  exit 1
fi
listed=$(printf '%s\n' "$list" | grep -c '^  [^ ]')

TEST_PREMATURE_EXIT_FILE=$unfinished timeout -k 30 "$limit" "$@" "${shuffle[@]}" >"$log" 2>&1
status=$?
early=0
[ ! -e "$unfinished" ] || early=1
rm -f "$unfinished"

# One pass, each line handled once: a test's output is kept in an array only until its result.
awk -v status="$status" -v limit="$limit" -v listed="$listed" -v early="$early" -v skippedfile="$skipped" '
  # A test whose own last line has no line end puts the framework marker that follows it after its
  # text, so a test'"'"'s end is read anywhere in a line; but a line may also be a prefixed copy of another
  # run'"'"'s output, so only an end naming the running test counts, and a test'"'"'s start and the run'"'"'s
  # summary only at the start of a line, where the framework puts them.
  function at(marker,   i) { i = index($0, marker); if (i == 0) return 0; from = substr($0, i); return 1 }
  function ends(marker,   rest) {
    if (!at(marker)) return 0
    rest = substr(from, 14)
    return substr(rest, 1, length(test)) == test && substr(rest, length(test) + 1, 1) ~ /^[ ,]?$/
  }
  { tail[NR % 40] = $0 }
  /^\[ RUN      \] / { test = substr($0, 14); lines = 0; running = 1 }
  running { block[lines++] = $0 }
  running && ends("[       OK ] ") { running = 0 }
  running && ends("[  SKIPPED ] ") { running = 0; print test > skippedfile }
  running && ends("[  FAILED  ] ") {
    for (i = 0; i < lines; ++i)
      print block[i]
    print ""
    running = 0
  }
  # The last summary counts (a copy of the program started by a test prints one of its own).
  /^\[==========\] .* ran\./ { summary = 1; ran = $2; disabled = 0; failed = 0 }
  summary { print }
  summary && at("[  FAILED  ] ") { failed = 1 }
  summary && /^  YOU HAVE [0-9]+ DISABLED TESTS?$/ { disabled = $3 }
  END {
    bad = status != 0
    if (running) {
      for (i = 0; i < lines; ++i)
        print block[i]
      if (status == 124 || status == 137)
        printf "== timed out after %s s in %s\n", limit, test
      else
        printf "== the run ended (status %s) in %s\n", status, test
      bad = 1
    } else if ((status != 0 && !failed) || !summary) {
      # Before the first test, after the last or after the summary: the end of the output says more.
      for (i = NR - 39; i <= NR; ++i)
        if (i > 0)
          print tail[i % 40]
      if (status != 0)
        printf "== the run ended with status %s outside any test\n", status
      else
        printf "== the run ended (status 0) without the test framework'"'"'s summary\n"
      bad = 1
    } else if (ran + disabled != listed) {
      printf "== its summary counts %d of the %d tests it lists\n", ran + disabled, listed
      bad = 1
    } else if (early) {
      print "== it ended before the test framework did (its premature-exit file was left)"
      bad = 1
    }
    exit bad
  }
' "$log"
verdict=$?
if [ "$verdict" -ne 0 ]; then
  if [ ${#shuffle[@]} -gt 0 ]; then
    echo "== the tests ran in the order of seed $seed; for the same order run ctest with KESTREL_SHUFFLE_SEED=$seed, or"
    repeat=$(printf ' %q' "$@" "${shuffle[@]}")
    echo "   cd $(printf '%q' "$PWD") &&$repeat"
  fi
  echo "== its whole output: $log"
fi
exit "$verdict"

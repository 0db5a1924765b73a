#!/usr/bin/env bash
# Runs one test executable whole, in one process, as a developer running it by hand does: the command
# of its CTest test "<executable>" (label whole, plain build).
# Usage: runwhole.sh [--shuffle] SECONDS LOG PROGRAM [ARGS...]
# The program gets SECONDS, then it and what it started are killed. Its whole output goes to LOG; what
# is printed here is the test framework's summary and, for each test that failed, that test's own
# output (from its "[ RUN ]" line to its "[  FAILED  ]" line). A run that ends without its summary (a
# crash, an abort, an exit in the middle of a test, the time limit) shows the output of the test it
# was in.
# The run is judged by what the test framework itself writes for it, never by its output, which a test
# can print, glue or repeat: the run passes only when the program ends with status 0, the framework's
# report of the run (named on its command line, so that a copy of the program a test starts writes
# none) names every test the program lists for the same arguments and no failure, and the framework's
# premature-exit file is gone: a test that calls exit( 0 ) ends its program with status 0 and leaves the
# tests after it unrun. The report is LOG's name with .report.json for .log, the list .tests.json; both
# are read by runwhole_report.awk beside this script.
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
tests=${log%.log}.tests.json report=${log%.log}.report.json
# A report left by an earlier run must not stand for this one.
rm -f "$skipped" "$unfinished" "$tests" "$report"

# Every test the run should go through, the disabled ones included, in the framework's own list.
list=$(timeout -k 30 "$limit" "$@" "${shuffle[@]}" --gtest_list_tests --gtest_output="json:$tests" 2>"$log")
status=$?
if [ "$status" -ne 0 ] || [ ! -f "$tests" ]; then
  printf '%s\n' "$list"
  cat "$log"
  echo "== listing its tests failed (status $status)"
  exit 1
fi

start=$(date +%s%N)
TEST_PREMATURE_EXIT_FILE=$unfinished timeout -k 30 "$limit" "$@" "${shuffle[@]}" --gtest_output="json:$report" \
  >"$log" 2>&1
status=$?
took_ms=$((($(date +%s%N) - start) / 1000000))
early=0
[ ! -e "$unfinished" ] || early=1
rm -f "$unfinished"

# The report is read only where the run left a file: a link or a pipe there is not one.
present=0 readable=()
[ ! -e "$report" ] && [ ! -L "$report" ] || present=1
[ ! -f "$report" ] || [ -L "$report" ] || readable=("$report")
if ! counts=$(awk -v present="$present" -f "$(dirname "${BASH_SOURCE[0]}")/runwhole_report.awk" "$tests" "${readable[@]}"); then
  echo "== its list of tests cannot be read: $tests"
  exit 1
fi
read -r listed state counted failed <<<"$counts"

# One pass over the output, for what is printed alone, each line handled once: a test's output is kept
# in an array only until its result.
awk -v status="$status" -v limit="$limit" -v took_ms="$took_ms" -v early="$early" -v skippedfile="$skipped" \
  -v listed="$listed" -v state="$state" -v counted="$counted" -v failed="$failed" '
  # A test whose own last line has no line end puts the framework marker that follows it after its
  # text, so a test'"'"'s end is read anywhere in a line; but a line may also be a prefixed copy of another
  # run'"'"'s output, so only an end naming the running test counts, and a test'"'"'s start only at the start
  # of a line, where the framework puts it.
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
  # The summary printed is the last one (a copy of the program started by a test prints one of its
  # own). When the run wrote its report, the framework ended it, and its summary is the last one
  # wherever it stands in a line: text a test or a tear-down left without its line end goes before
  # it. When the run wrote none, the summary that explains it is the last at a line'"'"'s start, where the
  # framework puts it; one behind a prefix is a copy'"'"'s.
  insummary { last[nlast++] = $0 }
  summary { first[nfirst++] = $0 }
  match($0, /\[==========\] [0-9]+ tests? from [0-9]+ test suites? ran\./) {
    nlast = 0
    last[nlast++] = substr($0, RSTART)
    insummary = 1
    if (RSTART == 1) {
      nfirst = 0
      first[nfirst++] = $0
      summary = 1; ran = $2; disabled = 0
    }
  }
  summary && /^  YOU HAVE [0-9]+ DISABLED TESTS?$/ { disabled = $3 }
  function show_tail(   i) {
    for (i = NR - 39; i <= NR; ++i)
      if (i > 0)
        print tail[i % 40]
  }
  END {
    if (state == "none")
      for (i = 0; i < nfirst; ++i)
        print first[i]
    else
      for (i = 0; i < nlast; ++i)
        print last[i]
    if (status == 0 && !early && state == "read" && counted == listed && failed == 0)
      exit 0
    if (running) {
      for (i = 0; i < lines; ++i)
        print block[i]
      # The time limit ends a test with status 124, or 137 when it had to kill; the kernel'"'"'s
      # out-of-memory killer also kills, before the limit.
      if ((status == 124 || status == 137) && took_ms >= limit * 1000)
        printf "== timed out after %s s in %s\n", limit, test
      else if (status == 137)
        printf "== the run ended (status 137, SIGKILL before the time limit) in %s\n", test
      else
        printf "== the run ended (status %s) in %s\n", status, test
    } else if (failed) {
      # The failing tests'"'"' output and the summary say why, unless the status hides it.
      if (status == 0)
        printf "== its report names %d failed test%s, though the program ended with status 0\n", failed,
          failed == 1 ? "" : "s"
    } else if (state == "none") {
      # Before the first test, after the last or after the summary: the end of the output says more.
      if (status != 0 || !summary) {
        show_tail()
        if (status != 0)
          printf "== the run ended with status %s outside any test\n", status
        else
          printf "== the run ended (status 0) without the test framework'"'"'s summary\n"
      } else if (ran + disabled != listed)
        printf "== its summary counts %d of the %d tests it lists\n", ran + disabled, listed
      else if (early)
        print "== it ended before the test framework did (its premature-exit file was left)"
      else {
        show_tail()
        print "== the run ended (status 0) without the test framework'"'"'s report; the summary in its output is not its own"
      }
    } else if (state != "read") {
      show_tail()
      printf "== the run ended (status %s) with a report that cannot be read\n", status
    } else if (counted != listed)
      printf "== its report names %d of the %d tests it lists\n", counted, listed
    else if (early)
      print "== it ended before the test framework did (its premature-exit file was left)"
    else {
      show_tail()
      printf "== the run ended with status %s outside any test\n", status
    }
    exit 1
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

#!/usr/bin/env bash
# The test of runwhole.sh: it runs the fixture programs' suites, each one way a whole run can end, and
# must fail every run that did not go through all its tests or whose tests failed, however its output
# reads and whatever its status, saying where it stopped, name the skipped tests, give a shuffled run's
# seed, and summarise a test's long output in one pass over it.
# Usage: runwhole_test.sh RUNWHOLE FIXTURE WORKDIR DROPPED_ANSWER_FIXTURE WHOLE_COPY_FIXTURE
set -u
runwhole=$1 fixture=$2 work=$3 dropped_answer_fixture=$4 whole_copy_fixture=$5
mkdir -p "$work"
failures=0

fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}

# check CASE pass|fail SECONDS FILTER TEXT...: runs the tests that FILTER selects of the fixture
# $program (the first one unless set) through runwhole.sh with a limit of SECONDS; its answer must be
# the one named and each TEXT must be a line of what it prints. Sets $out and $took (milliseconds) for
# more checks.
program=$fixture
check() {
  local name=$1 want=$2 limit=$3 filter=$4 status start before=$failures
  shift 4
  start=$(date +%s%N)
  # Bounded here too, so a runner that never ends fails this case instead of the whole test.
  out=$(timeout -k 5 120 "$runwhole" "${shuffle[@]}" "$limit" "$work/$name.log" "$program" --gtest_filter="$filter" 2>&1)
  status=$?
  took=$((($(date +%s%N) - start) / 1000000))
  if { [ "$want" = pass ] && [ "$status" -ne 0 ]; } || { [ "$want" = fail ] && [ "$status" -eq 0 ]; }; then
    fail "$name: runwhole.sh answered $status"
  fi
  for text in "$@"; do
    printf '%s\n' "$out" | grep -qxF -- "$text" || fail "$name: no line \"$text\""
  done
  [ "$failures" -eq "$before" ] || printf '%s\n' "$out" | tail -n 20
}

shuffle=()
check all-pass pass 60 'Passes.*' '[  PASSED  ] 2 tests.'
check exit-halfway fail 60 'ExitsHalfway.*' '== the run ended (status 0) in ExitsHalfway.Exits'
check quick-exit-halfway fail 60 'QuickExitsHalfway.*' '== the run ended (status 0) in QuickExitsHalfway.Exits'
check exit-after-a-copy fail 60 'ExitsAfterACopy.*' '== its summary counts 1 of the 3 tests it lists'
check only-test-exits-after-a-copy fail 60 'OnlyTestExitsAfterACopy.*' \
  '== it ended before the test framework did (its premature-exit file was left)'
check failing-test fail 60 'Fails.*' 'a line from the failing test' '[  FAILED  ] Fails.Second'
check crash fail 60 'Crashes.*' '== the run ended (status 139) in Crashes.Segfault'
check hang fail 2 'Hangs.*' '== timed out after 2 s in Hangs.Forever'
# Killed at once, as the out-of-memory killer kills: not the time limit.
check sigkill fail 60 'KilledBySigkill.*' '== the run ended (status 137, SIGKILL before the time limit) in KilledBySigkill.Dies'
check skip pass 60 'Skips.*' '[  SKIPPED ] Skips.Second'
# A test whose own last line has no line end: the marker after it is read all the same, so a passing
# last test passes the run and a failing one fails it at its own result.
check unterminated-pass pass 60 'UnterminatedLine.Passes' '[  PASSED  ] 1 test.'
check unterminated-fail fail 60 'UnterminatedLine.Fails' '[  FAILED  ] UnterminatedLine.Fails'
printf '%s\n' "$out" | grep -q '^after the failure, a line without its end\[  FAILED  \] UnterminatedLine.Fails ' ||
  fail "unterminated-fail: the failing test's own output is not shown"
! printf '%s\n' "$out" | grep -q '^== the run ended' || fail "unterminated-fail: taken for a run that ended in the test"
# A test that prints a copy's output behind a prefix: the copy's end lines and summary are not the
# run's, whether the run then ends with its second test unrun or goes on to its own end.
while IFS='|' read -r name want filter text; do
  check "$name" "$want" 60 "$filter" "$text"
done <<'EOF'
prefixed-copy-then-exit|fail|PrefixedCopyThenExits.*|== the run ended (status 0) without the test framework's summary
prefixed-copy-then-pass|pass|PrefixedCopyThenPasses.*|[  PASSED  ] 2 tests.
EOF
# Text a global tear-down leaves without its line end stands before the summary on the same line: the
# run passed all the same.
check teardown-text-on-stdout pass 60 'TearDownTextOnStdout.*' '[  PASSED  ] 1 test.'
check teardown-text-on-stderr pass 60 'TearDownTextOnStderr.*' '[  PASSED  ] 1 test.'
# Failed tests with status 0: a main that drops the framework's answer, and a forked child that
# returned into the framework and finished the run with failures after its parent, which ended with 0.
program=$dropped_answer_fixture check dropped-answer fail 60 '*' '[  FAILED  ] DroppedAnswer.Fails' \
  '== its report names 1 failed test, though the program ended with status 0'
check forked-helper fail 60 'ForkedHelper.*' '[  FAILED  ] ForkedHelper.Last' \
  '== its report names 2 failed tests, though the program ended with status 0'
# A whole copy of the program on the same output, whose summary counts every test and which removes
# the premature-exit file, then an end with status 0: this run's second test never ran.
program=$whole_copy_fixture check whole-copy fail 60 '*' \
  "== the run ended (status 0) without the test framework's report; the summary in its output is not its own"
# The report's reader on the framework's own documents from the runs above: the list of Passes.* and a
# report cut short (a run killed while it wrote it) or of other tests.
reader=$(dirname "$runwhole")/runwhole_report.awk
head -n -1 "$work/all-pass.report.json" >"$work/cut-short.report.json"
while IFS='|' read -r name report want; do
  got=$(awk -v present=1 -f "$reader" "$work/all-pass.tests.json" "$report")
  [ "$got" = "$want" ] || fail "report reader, $name: \"$got\", not \"$want\""
done <<EOF
whole|$work/all-pass.report.json|3 read 3 0
cut short|$work/cut-short.report.json|3 unreadable 0 0
of other tests|$work/failing-test.report.json|3 read 0 1
EOF
[ "$(awk -v present=0 -f "$reader" "$work/all-pass.tests.json")" = "3 none 0 0" ] || fail "report reader: a run without a report"
[ "$(cat "$work/skip.skipped" 2>/dev/null)" = Skips.Second ] || fail "skip: $work/skip.skipped does not name Skips.Second alone"
[ ! -e "$work/all-pass.skipped" ] || fail "all-pass: a .skipped file though nothing was skipped"

shuffle=(--shuffle)
KESTREL_SHUFFLE_SEED=4242 check shuffled-failing fail 60 'Fails.*' \
  '== the tests ran in the order of seed 4242; for the same order run ctest with KESTREL_SHUFFLE_SEED=4242, or'
printf '%s\n' "$out" | grep -qF -- "--gtest_shuffle --gtest_random_seed=4242" || fail "shuffled-failing: no command with the seed"

# 60,000 lines of one test, against a plain pass that keeps every line: the summary must cost about
# as much (a generous bound, for a loaded machine); a summary that copies the test's output so far at
# each line takes minutes.
shuffle=()
check long-output fail 60 'Chatty.*' 'output line 60000' '[  FAILED  ] Chatty.SixtyThousandLines'
start=$(date +%s%N)
awk '{ line[NR] = $0 } END { print NR }' "$work/long-output.log" >/dev/null
read_ms=$((($(date +%s%N) - start) / 1000000))
bound_ms=$((10000 + 20 * read_ms))
[ "$took" -le "$bound_ms" ] || fail "long-output: summarised in $took ms, more than $bound_ms ms (a read: $read_ms ms)"

[ "$failures" -eq 0 ] && echo "all cases passed"
[ "$failures" -eq 0 ]

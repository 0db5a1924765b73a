# Reads what the test framework itself wrote about a whole run, for runwhole.sh: the list of tests the
# program names for the run's arguments (--gtest_list_tests with --gtest_output=json:LIST) and the
# report its run writes at its end (--gtest_output=json:REPORT). The output the program prints cannot
# stand in for these: a test can print, glue or repeat any of its text.
# Usage: awk -v present=0|1 -f runwhole_report.awk LIST [REPORT]
# present: whether anything stands at the report's name; REPORT is given only when that is a regular
# file. Prints one line, "LISTED STATE COUNTED FAILED":
#   LISTED   the tests the list names, the disabled ones included
#   STATE    none (the run wrote no report), unreadable (what is there is not a report) or read
#   COUNTED  how many of the listed tests the report names (0 unless read)
#   FAILED   how many tests the report gives a failure, one outside any test included (0 unless read)
# Exits 2, printing nothing, when the list cannot be read.
#
# The framework writes both with one key a line, indented by its depth, every string escaped (no line
# end inside one), a suite's name 6 spaces deep and each of its tests' names and failures 10 deep; a
# name is compared as it is escaped, the same in both. What does not begin with a "{" line, end with a
# "}" line and hold the suites' key is no such document: a run killed while it wrote its report has
# none.
{ doc = (FILENAME == ARGV[1]) ? 1 : 2 }
FNR == 1 && $0 == "{" { opened[doc] = 1 }
{ last[doc] = $0 }
/^  "testsuites": \[$/ { suites[doc] = 1 }
/^      "name": ".*",$/ { suite = $0; sub(/^ *"name": "/, "", suite); sub(/",$/, "", suite) }
/^          "name": ".*",$/ {
  test = $0; sub(/^ *"name": "/, "", test); sub(/",$/, "", test)
  test = suite "." test
  if (doc == 1)
    listed[test] = 1
  else
    reported[test] = 1
}
doc == 2 && /^          "failures": \[$/ { failed[test] = 1 }
function whole(d) { return opened[d] && suites[d] && last[d] == "}" }
END {
  if (!whole(1))
    exit 2
  nlisted = 0
  for (test in listed)
    ++nlisted
  state = "none"
  counted = 0
  nfailed = 0
  if (present) {
    state = "unreadable"
    if (whole(2)) {
      state = "read"
      for (test in listed)
        if (test in reported)
          ++counted
      for (test in failed)
        ++nfailed
    }
  }
  print nlisted, state, counted, nfailed
}

# Included by CTest in cross builds after each folder's discovered tests: the tests that qemu user mode
# itself cannot run get the label qemu_unsupported beside their folder label, and the AArch64 stage of
# test.sh leaves them out. Each entry: "test|folder label|why qemu, not the product, fails it". A name
# that another folder or an unbuilt executable lacks is ignored.
set(qemu_unsupported_tests
  # A "threadsafe" death test starts the test program afresh; without a binfmt registration for
  # qemu-aarch64 the kernel cannot run an AArch64 program (Exec format error).
  "DbgDeathTest.DontBreakOnAssertMakesTheHandlerAnswerNoBreak|zuza0|re-executes the AArch64 test program"
  "KeyValuesConditions.ChromeOSFollowsTheSwitch|raro1|re-executes the AArch64 test program"
  # qemu 7.2 user mode aborts (cpu_exec: assertion cpu == current_cpu) when a forked child starts a thread.
  "FileWriterExit.ForkedChildSavesAllQueuedBuffersBeforeItEnds|raro1|a forked child starts a thread"
  # Emulated, the pass over every code point outlasts the stage's ten-minute limit (natively seconds).
  "UnicodeChangeCase.EveryCodePointAgreesWithTheMachinesUnicodeData|strata|too slow emulated"
)
foreach(entry IN LISTS qemu_unsupported_tests)
  string(REPLACE "|" ";" fields "${entry}")
  list(GET fields 0 test)
  list(GET fields 1 label)
  set_tests_properties(${test} PROPERTIES LABELS "${label};qemu_unsupported")
endforeach()

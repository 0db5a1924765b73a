# Included by CTest in cross builds after each folder's discovered tests: the tests that qemu user mode
# cannot run as the AArch64 stage of test.sh starts them get a skip label beside their folder label,
# and that stage leaves them out. Each entry: "test|folder label|skip label|why qemu, not the product,
# fails it". The skip labels:
# - qemu_reexec: the test starts its AArch64 program afresh, which the kernel can run only where
#   qemu-aarch64 is registered with binfmt_misc (Exec format error otherwise); test.sh registers it
#   where the machine allows and leaves these out only where it could not.
# - qemu_unsupported: qemu user mode itself cannot run the test.
# A name that another folder or an unbuilt executable lacks is ignored.
set(qemu_skipped_tests
  # A "threadsafe" death test starts the test program afresh.
  "DbgDeathTest.DontBreakOnAssertMakesTheHandlerAnswerNoBreak|zuza0|qemu_reexec|re-executes the AArch64 test program"
  "KeyValuesConditions.ChromeOSFollowsTheSwitch|raro1|qemu_reexec|re-executes the AArch64 test program"
  # Starts the test program afresh, so that no random number was drawn before its descriptors run out.
  "CopyFile.OutOfDescriptorsInAFreshProcess|raro1|qemu_reexec|re-executes the AArch64 test program"
  # Starts the test program afresh, where no connection handle was handed out before.
  "NetHandles.FirstHandlesAreTheTypesThenStepByFour|net|qemu_reexec|re-executes the AArch64 test program"
  # Starts the test program afresh, where the scheduled functions' frame loop has never run.
  "ScheduledFunctionFrameLoop.SchedulingAcrossFramesWithoutTheLoopAsserts|runtime|qemu_reexec|re-executes the AArch64 test program"
  # qemu 7.2 user mode aborts (cpu_exec: assertion cpu == current_cpu) when a forked child starts a thread.
  "FileWriterExit.ForkedChildSavesAllQueuedBuffersBeforeItEnds|raro1|qemu_unsupported|a forked child starts a thread"
  # qemu user mode hands a program its environment reversed and without its empty entries, and the
  # test passes an exact environment.
  "ChildEnvironmentBuilder.InheritedEntriesAsStringsAndMap|environmenthelpers|qemu_unsupported|qemu reorders the environment"
  # The machine's valgrind has no AArch64 memcheck.
  "crypto_curve25519_consttime|crypto|qemu_unsupported|no AArch64 memcheck"
  "crypto_curve25519_consttime_control|crypto|qemu_unsupported|no AArch64 memcheck"
  # Emulated, the pass over every code point outlasts the stage's ten-minute limit (natively seconds).
  "UnicodeChangeCase.EveryCodePointAgreesWithTheMachinesUnicodeData|strata|qemu_unsupported|too slow emulated"
)
foreach(entry IN LISTS qemu_skipped_tests)
  string(REPLACE "|" ";" fields "${entry}")
  list(GET fields 0 test)
  list(GET fields 1 label)
  list(GET fields 2 skip_label)
  set_tests_properties(${test} PROPERTIES LABELS "${label};${skip_label}")
endforeach()

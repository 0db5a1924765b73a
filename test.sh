#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: plain (each test executable whole, in one
# process), under ASan+UBSan together with a bounded run of every fuzz target (its "fuzz" CTest test),
# the "threads"-labelled tests under TSan, and the tests of the architecture-dependent folders
# cross-built for AArch64 under qemu user mode.
# Exits non-zero on the first failing stage.
set -euo pipefail
cd "$(dirname "$0")"
source scripts/common.sh

install_missing_packages
install_cross_packages
ensure_test_locale
JOBS=$(nproc)

# Line tables, as in the sanitizer builds, are all a failing test's report needs; full debug information
# costs a fifth of the optimised build's compile time.
configure_and_build build "" all -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
# The ASan+UBSan build is clang's, so that it also builds the fuzz targets (libFuzzer is clang's): one
# sanitizer build of the libraries instead of two.
# (Named as cache variables, not through CC/CXX, so that a build folder configured with g++ before is
# reconfigured for clang rather than left without its fuzz targets.)
configure_and_build build-asan address all -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DKESTREL_FUZZERS=ON
configure_and_build build-tsan thread threads_tests

echo "== tests (plain, each test executable whole)"
# Each test executable runs whole, in one process, as a developer running it by hand does (its test is
# named after it, label whole), so a test that leans on what an earlier one left, or that leaves
# something behind, fails here; the tests registered on their own (the constant-time memcheck runs)
# run beside them. The tests one by one (each named Suite.Test) are left to the stages below. Each whole
# run shuffles the order of its tests; a failed one prints its seed. The tests they skipped are named
# after them, passed or not, so that a green stage still shows what it did not check.
find build -name '*.whole.skipped' -delete
status=0
(cd build && ctest --output-on-failure -j"$JOBS" --timeout 300 -E '\.') || status=$?
find build -name '*.whole.skipped' -print0 | sort -z | xargs -0 -r awk '
  FNR == 1 { exe = FILENAME; sub(/.*\//, "", exe); sub(/\.whole\.skipped$/, "", exe) }
  { print "== skipped: " exe " " $0 }'
[ "$status" -eq 0 ] || exit "$status"

echo "== tests and bounded fuzz runs (ASan + UBSan)"
# Each fuzz target's CTest test (label "fuzz") runs it -runs=50000 seeded from its folder's testdata.
(cd build-asan && ASAN_OPTIONS=allocator_may_return_null=1:detect_leaks=1 \
  UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j"$JOBS" --timeout 600)

echo "== tests labelled threads (TSan)"
(cd build-tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:allocator_may_return_null=1 \
  ctest --output-on-failure -j"$JOBS" --timeout 600 -L threads --no-tests=ignore)

# AArch64, the users' architecture, cross-built and run under qemu on its default processor model: the
# code that depends on the architecture (the platform core's atomics, traps, spin hints and time
# arithmetic; raro1's CRC and SHA-1 branches, byte buffers and confined opens) and the folders that lean
# hardest on its atomics, threads and memory order (the string tools, the archives, the runtime, jobs
# and coroutines, the network core and its transports). Then the platform core, the runtime, the
# network core and every threads- or coroutine-labelled test of the stage again as an ARMv8.0 core
# without the LSE atomics (cortex-a72). Only these, to keep the whole script within the CI time. Tests that qemu user mode cannot run as started here carry a skip label, each with its
# reason, in cmake/QemuUnsupported.cmake: qemu_unsupported always, qemu_reexec (a test that starts its
# program afresh) only where qemu could not be registered with binfmt_misc.
ARM64_TARGETS=(zuza0_tests zuza0_threads_tests raro1_tests strata_tests strata_threads_tests strata_coroutine_tests
  zip_tests runtime_tests runtime_threads_tests jobs_tests jobs_threads_tests jobs_coroutine_tests
  net_tests net_threads_tests net_coroutine_tests transports_tests transports_threads_tests)
ARM64_RARO1_TESTS='^(ChecksumCRC|SHA1|UtlBuffer|OpenBeneathTest|PosixFileOpen)\.'
if register_qemu_binfmt; then
  ARM64_SKIP='^qemu_unsupported$'
else
  echo "== qemu-aarch64 could not be registered with binfmt_misc: tests that start their program afresh are left out"
  ARM64_SKIP='^(qemu_unsupported|qemu_reexec)$'
fi
configure_and_build build-arm64 "" "${ARM64_TARGETS[0]}" -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake \
  -DKESTREL_BENCHMARKS=OFF
cmake --build build-arm64 -j"$JOBS" --target "${ARM64_TARGETS[@]}"
echo "== tests (AArch64 under qemu)"
# Only the executables built above have tests listed, so a label names just their tests.
(cd build-arm64 && ctest --output-on-failure -j"$JOBS" --timeout 600 -LE "$ARM64_SKIP" \
  -L '^(zuza0|strata|zip|runtime|jobs|net|transports|threads|coroutine)$')
(cd build-arm64 && ctest --output-on-failure -j"$JOBS" --timeout 600 -L '^raro1$' -R "$ARM64_RARO1_TESTS" -LE "$ARM64_SKIP")
echo "== tests of the platform core, the runtime, the network core and the threads and coroutine labels (AArch64 under qemu, an ARMv8.0 core)"
(cd build-arm64 && QEMU_CPU=cortex-a72 ctest --output-on-failure -j"$JOBS" --timeout 600 -LE "$ARM64_SKIP" \
  -L '^(zuza0|runtime|net|threads|coroutine)$')

echo "== all tests passed"

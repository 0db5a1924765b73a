#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: plain (the archive tests also without ISA-L),
# under ASan+UBSan, the "threads"-labelled tests under TSan, a bounded run of every fuzz target (its
# "fuzz" CTest test), and the tests of the architecture-dependent folders cross-built for AArch64 under
# qemu user mode.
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
configure_and_build build-asan address
configure_and_build build-tsan thread threads_tests

echo "== tests (plain)"
(cd build && ctest --output-on-failure -j"$JOBS" --timeout 300)

# Without ISA-L, as the AArch64 build and machines without it decode large zip entries: the archive
# tests again (everything else is shared with the plain build through ccache).
configure_and_build build-noisal "" zip_tests -DKESTREL_WITH_ISAL=OFF -DKESTREL_BENCHMARKS=OFF \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
echo "== archive tests without ISA-L"
(cd build-noisal && ctest --output-on-failure -j"$JOBS" --timeout 300 -L '^zip$')

echo "== tests (ASan + UBSan)"
(cd build-asan && ASAN_OPTIONS=allocator_may_return_null=1:detect_leaks=1 \
  UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j"$JOBS" --timeout 600)

echo "== tests labelled threads (TSan)"
(cd build-tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:allocator_may_return_null=1 \
  ctest --output-on-failure -j"$JOBS" --timeout 600 -L threads --no-tests=ignore)

# A pipe into grep -q would end the listing with SIGPIPE, which pipefail turns into a skipped stage.
if [ -n "$(git ls-files --cached --others --exclude-standard '*_fuzz.cpp')" ]; then
  echo "== fuzz targets (bounded runs)"
  CC=clang CXX=clang++ configure_and_build build-fuzz address fuzz_targets -DKESTREL_FUZZERS=ON -DKESTREL_BENCHMARKS=OFF
  # Each target's CTest test (label "fuzz") runs it -runs=50000 seeded from its folder's testdata.
  (cd build-fuzz && ASAN_OPTIONS=allocator_may_return_null=1:detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --output-on-failure -j"$JOBS" --timeout 600 -L fuzz)
fi
# AArch64, the users' architecture: the platform core (atomics, traps, spin hints, time arithmetic) and
# the foundation's architecture-dependent code (the CRC and SHA-1 branches, byte buffers, confined
# opens), cross-built and run under qemu on its default processor model, then the platform core's and
# the threads-labelled tests again as an ARMv8.0 core without the LSE atomics (cortex-a72). Only these,
# to keep the whole script within the CI time. Tests that qemu user mode itself cannot run carry the
# label qemu_unsupported, each with its reason, in cmake/QemuUnsupported.cmake.
ARM64_TARGETS=(zuza0_tests zuza0_threads_tests raro1_tests)
ARM64_RARO1_TESTS='^(ChecksumCRC|SHA1|UtlBuffer|OpenBeneathTest|PosixFileOpen)\.'
configure_and_build build-arm64 "" "${ARM64_TARGETS[0]}" -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake \
  -DKESTREL_BENCHMARKS=OFF
cmake --build build-arm64 -j"$JOBS" --target "${ARM64_TARGETS[@]}"
echo "== tests (AArch64 under qemu)"
(cd build-arm64 && ctest --output-on-failure -j"$JOBS" --timeout 600 -L '^(zuza0|threads)$' -LE qemu_unsupported)
(cd build-arm64 && ctest --output-on-failure -j"$JOBS" --timeout 600 -L '^raro1$' -R "$ARM64_RARO1_TESTS" -LE qemu_unsupported)
echo "== tests of the platform core and the threads label (AArch64 under qemu, an ARMv8.0 core)"
(cd build-arm64 && QEMU_CPU=cortex-a72 ctest --output-on-failure -j"$JOBS" --timeout 600 -L '^(zuza0|threads)$' \
  -LE qemu_unsupported)

echo "== all tests passed"

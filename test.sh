#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: plain, under ASan+UBSan, the
# "threads"-labelled tests under TSan, and a bounded run of every fuzz target (its "fuzz" CTest test).
# Exits non-zero on the first failing stage.
set -euo pipefail
cd "$(dirname "$0")"
source scripts/common.sh

install_missing_packages
ensure_test_locale
JOBS=$(nproc)

configure_and_build build ""
configure_and_build build-asan address
configure_and_build build-tsan thread threads_tests

echo "== tests (plain)"
(cd build && ctest --output-on-failure -j"$JOBS" --timeout 300)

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
echo "== all tests passed"

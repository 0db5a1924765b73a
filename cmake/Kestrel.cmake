# Helpers shared by every folder's CMakeLists.txt.
#
#   kestrel_library(NAME [DIRS dir...] [DEPS lib...])
#       One static library from every .cpp of the listed directories (default: the current one)
#       except *_test.cpp, *_bench.cpp and *_fuzz.cpp. Its sources, too, compile sixteen at a time as
#       one translation unit (most of a source's compile time is its headers), so a name a source
#       defines for itself is unique within its library and what sources share lives in a header; a
#       file that cannot share a unit (say, one that must define a macro before its first header) is
#       marked SKIP_UNITY_BUILD_INCLUSION in its folder, with the reason.
#   kestrel_tests(LIBS lib... [THREADS file...] [COROUTINE file...] [SEPARATE file...] [DRILL file...])
#       The *_test.cpp files of the current directory, linked into one GoogleTest executable
#       <folder>_tests and registered with CTest through gtest_discover_tests, each test labelled with
#       the folder name. Files listed under THREADS go into <folder>_threads_tests, labelled "threads"
#       (the ThreadSanitizer run; the target "threads_tests" builds just those executables); files
#       under COROUTINE into <folder>_coroutine_tests, labelled "coroutine". A file listed under
#       SEPARATE (as well) gets an executable of its own, <folder>_<stem>, for a test that needs its
#       own directory or link settings. Files under DRILL go into <folder>_drill_tests, labelled "drill",
#       registered in plain builds only (long fault drills that a sanitizer would only slow). Every test
#       is a CTest test of its own, run as its own process; the plain native build also registers each
#       executable as one test named after it (label "whole") that runs it whole, its tests shuffled,
#       through cmake/runwhole.sh, which is what the plain stage of test.sh runs (the longest of them
#       start first: KESTREL_WHOLE_COSTS below). An executable's files are compiled sixteen at a time
#       as one translation unit (a unity build: the fixed cost of a test source, the precompiled test
#       framework and the common headers, is most of its compile time), so a name a test file defines
#       besides its tests must be unique among its executable's files, and a macro it defines is
#       undefined at its end; helpers that several files share live in a test-only header.
#   kestrel_test_target(OUT file.cpp)
#       The executable that builds a test file of the current directory.
#   kestrel_benchmarks(LIBS lib... [EXCEPT file...])
#       One Google Benchmark executable per *_bench.cpp but those listed under EXCEPT; built, never run
#       by CTest.
#   kestrel_fuzzers(LIBS lib... [RUNS n])
#       One libFuzzer executable per *_fuzz.cpp when KESTREL_FUZZERS is on and the compiler links
#       libFuzzer, each with a CTest test labelled "fuzz" that runs it -runs=n (default 50000) from
#       testdata/; targets whose every run reads and writes files take a smaller n. Each run also
#       stops after 90 s, so that a slow or busy machine (two cores, a sanitizer's large allocations)
#       fuzzes fewer inputs instead of failing on the test's time-out.

# The whole runs that take longest, with the seconds each took in the plain stage (`ctest -j8 -E '\.'`
# in a plain build on 8 busy cores): CTest starts the costliest tests first. A fresh clone has no
# timings of earlier runs, and without these the long runs would start last and hold up the end of the
# stage. The runs over 45 s there are listed; one that grows past that belongs here.
set(KESTREL_WHOLE_COSTS
  kestrelexe_threads_tests 440
  kestrelexe_drill_tests 420
  kestrelexe_tests 270
  crypto_tests 250
  raro1_tests 200
  zip_tests 150
  httpclient_internal_threads_tests 150
  tls_threads_tests 80
  httpclient_internal_tests 70
  transports_threads_tests 60
  httpclient_tests 50
)

function(kestrel_library name)
  cmake_parse_arguments(ARG "" "" "DIRS;DEPS" ${ARGN})
  if(NOT ARG_DIRS)
    set(ARG_DIRS ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  set(sources)
  foreach(dir IN LISTS ARG_DIRS)
    file(GLOB found CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c)
    list(APPEND sources ${found})
  endforeach()
  list(FILTER sources EXCLUDE REGEX "_(test|bench|fuzz)\\.cpp$")
  add_library(${name} STATIC ${sources})
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 16)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} Threads::Threads ${CMAKE_DL_LIBS})
endfunction()

# Test sources are compiled to check the libraries' behaviour, not to run fast themselves: unoptimised
# with line tables they compile in about a third of the time of -O2 -g (the libraries they test keep
# their build's optimisation), and the GoogleTest headers come precompiled once from kestrel_test_pch,
# which must be compiled with exactly these settings.
function(kestrel_test_compile_settings target)
  target_compile_options(${target} PRIVATE -O0 -g1)
  # In a unity batch every test source is an included file, so GCC takes each TEST_F class, whose
  # fixture sits in the file's anonymous namespace, for a header type that could break the ODR.
  target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  if(TARGET kestrel_test_pch AND NOT target STREQUAL "kestrel_test_pch")
    target_precompile_headers(${target} REUSE_FROM kestrel_test_pch)
  endif()
  if(CCACHE_PROGRAM)
    # ccache caches compilations that use a precompiled header only with this sloppiness.
    set_property(TARGET ${target} PROPERTY CXX_COMPILER_LAUNCHER
      ${CMAKE_COMMAND} -E env CCACHE_SLOPPINESS=pch_defines,time_macros ${CCACHE_PROGRAM})
  endif()
endfunction()

# The holder of the test framework's precompiled header that every test executable reuses.
function(kestrel_test_pch_target)
  add_executable(kestrel_test_pch ${CMAKE_SOURCE_DIR}/cmake/testpch.cpp)
  target_link_libraries(kestrel_test_pch PRIVATE GTest::gtest GTest::gtest_main Threads::Threads)
  target_precompile_headers(kestrel_test_pch PRIVATE <gtest/gtest.h>)
  kestrel_test_compile_settings(kestrel_test_pch)
endfunction()

function(kestrel_tests)
  cmake_parse_arguments(ARG "" "" "LIBS;THREADS;COROUTINE;SEPARATE;DRILL" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  if(folder STREQUAL "src")
    # A unit kept in <area>/src/ is named after its area, not after "src".
    get_filename_component(parent ${CMAKE_CURRENT_SOURCE_DIR} DIRECTORY)
    get_filename_component(folder ${parent} NAME)
  endif()
  # Sort the files into their executables: the folder's shared one, the threads one, the coroutine one,
  # or one of their own.
  set(groups)
  foreach(src IN LISTS tests)
    get_filename_component(file ${src} NAME)
    get_filename_component(stem ${src} NAME_WE)
    if(file IN_LIST ARG_THREADS)
      set(label threads)
    elseif(file IN_LIST ARG_COROUTINE)
      set(label coroutine)
    elseif(file IN_LIST ARG_DRILL)
      set(label drill)
    else()
      set(label ${folder})
    endif()
    if(file IN_LIST ARG_SEPARATE)
      set(target ${folder}_${stem})
    elseif(label STREQUAL "threads")
      set(target ${folder}_threads_tests)
    elseif(label STREQUAL "coroutine")
      set(target ${folder}_coroutine_tests)
    elseif(label STREQUAL "drill")
      set(target ${folder}_drill_tests)
    else()
      set(target ${folder}_tests)
    endif()
    if(NOT target IN_LIST groups)
      list(APPEND groups ${target})
      set(sources_${target})
      set(label_${target} ${label})
    endif()
    list(APPEND sources_${target} ${src})
    set_property(GLOBAL PROPERTY KESTREL_TEST_TARGET_${CMAKE_CURRENT_SOURCE_DIR}/${file} ${target})
  endforeach()
  foreach(target IN LISTS groups)
    add_executable(${target} ${sources_${target}})
    target_link_libraries(${target} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
    target_compile_definitions(${target} PRIVATE
      KESTREL_TESTDATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/testdata"
      KESTREL_BINARY_DIR="${CMAKE_BINARY_DIR}")
    kestrel_test_compile_settings(${target})
    # Each test runs as a process of its own: a position-independent executable would relocate its
    # whole data (hundreds of thousands of pointers in a sanitizer build) at every start.
    target_link_options(${target} PRIVATE -no-pie)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 16)
    if(label_${target} STREQUAL "threads")
      set_property(GLOBAL APPEND PROPERTY KESTREL_THREADS_TARGETS ${target})
    endif()
    set(timeout)
    if(label_${target} STREQUAL "drill")
      if(KESTREL_SANITIZE)
        continue()
      endif()
      # More trials than the default (KESTREL_DRILL_TRIALS) outlast the usual limit.
      set(timeout TIMEOUT 1800)
    endif()
    # One label per test: gtest_discover_tests cannot pass a list-valued property through.
    gtest_discover_tests(${target}
      WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
      PROPERTIES LABELS ${label_${target}} ${timeout}
      DISCOVERY_TIMEOUT 60)
    if(NOT KESTREL_SANITIZE AND NOT CMAKE_CROSSCOMPILING)
      # The same executable run whole, in one process, as a developer runs it by hand: the plain stage
      # of test.sh runs these instead of the tests one by one, so a test that leaves something behind
      # for a later one fails there. Its limit covers every test of the executable in turn (the fault
      # drills' several times the usual).
      set(limit 1800)
      if(label_${target} STREQUAL "drill")
        set(limit 5400)
      endif()
      # In a shuffled order, so that a test which passes only after another one fails here; a failed
      # run names its seed.
      add_test(NAME ${target}
        COMMAND ${CMAKE_SOURCE_DIR}/cmake/runwhole.sh --shuffle ${limit}
          ${CMAKE_CURRENT_BINARY_DIR}/${target}.whole.log $<TARGET_FILE:${target}>
        WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
      # A little past the script's own limit, which names the test that outlasted it.
      math(EXPR ctest_limit "${limit} + 60")
      set_tests_properties(${target} PROPERTIES LABELS whole TIMEOUT ${ctest_limit})
      list(FIND KESTREL_WHOLE_COSTS ${target} at)
      if(at GREATER -1)
        math(EXPR at "${at} + 1")
        list(GET KESTREL_WHOLE_COSTS ${at} cost)
        set_tests_properties(${target} PROPERTIES COST ${cost})
      endif()
    endif()
  endforeach()
  if(CMAKE_CROSSCOMPILING)
    # After the discovered tests: labels the ones qemu user mode cannot run.
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${CMAKE_SOURCE_DIR}/cmake/QemuUnsupported.cmake)
  endif()
endfunction()

# kestrel_test_target(OUT file.cpp): the executable that builds a test file of the current folder, for
# the settings only some tests need (a link library, a definition, a dependency).
function(kestrel_test_target out file)
  get_property(target GLOBAL PROPERTY KESTREL_TEST_TARGET_${CMAKE_CURRENT_SOURCE_DIR}/${file})
  if(NOT target)
    message(FATAL_ERROR "kestrel_test_target: ${file} is not a test of ${CMAKE_CURRENT_SOURCE_DIR}")
  endif()
  set(${out} ${target} PARENT_SCOPE)
endfunction()

function(kestrel_benchmarks)
  if(NOT KESTREL_BENCHMARKS OR KESTREL_SANITIZE)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "LIBS;EXCEPT" ${ARGN})
  file(GLOB benches CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_bench.cpp)
  get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  foreach(src IN LISTS benches)
    get_filename_component(file ${src} NAME)
    if(file IN_LIST ARG_EXCEPT)
      continue()
    endif()
    get_filename_component(stem ${src} NAME_WE)
    add_executable(${folder}_${stem} ${src})
    target_link_libraries(${folder}_${stem} PRIVATE ${ARG_LIBS} benchmark::benchmark benchmark::benchmark_main)
  endforeach()
endfunction()

function(kestrel_fuzzers)
  if(NOT KESTREL_FUZZERS)
    return()
  endif()
  # Only a compiler that links libFuzzer builds the targets (clang; g++ has no -fsanitize=fuzzer).
  if(NOT DEFINED KESTREL_HAVE_LIBFUZZER)
    include(CheckCXXSourceCompiles)
    set(CMAKE_REQUIRED_FLAGS -fsanitize=fuzzer)
    set(CMAKE_REQUIRED_LINK_OPTIONS -fsanitize=fuzzer)
    check_cxx_source_compiles("
      #include <cstddef>
      #include <cstdint>
      extern \"C\" int LLVMFuzzerTestOneInput( const uint8_t *, size_t ) { return 0; }"
      KESTREL_HAVE_LIBFUZZER)
  endif()
  if(NOT KESTREL_HAVE_LIBFUZZER)
    # clang without its fuzzing runtime would build no target, and the fuzz stage would pass on nothing.
    if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
      kestrel_require(KESTREL_HAVE_LIBFUZZER libclang-rt-14-dev)
    endif()
    return()
  endif()
  cmake_parse_arguments(ARG "" "RUNS" "LIBS" ${ARGN})
  if(NOT ARG_RUNS)
    set(ARG_RUNS 50000)
  endif()
  file(GLOB fuzzers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_fuzz.cpp)
  get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  if(folder STREQUAL "src")
    # As for the tests: a unit kept in <area>/src/ is named after its area.
    get_filename_component(parent ${CMAKE_CURRENT_SOURCE_DIR} DIRECTORY)
    get_filename_component(folder ${parent} NAME)
  endif()
  foreach(src IN LISTS fuzzers)
    get_filename_component(stem ${src} NAME_WE)
    set(target ${folder}_${stem})
    add_executable(${target} ${src})
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer)
    target_link_options(${target} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(${target} PRIVATE ${ARG_LIBS})
    set_property(GLOBAL APPEND PROPERTY KESTREL_FUZZ_TARGETS ${target})
    # A bounded run seeded from the folder's fixtures (read recursively); new inputs go to a fresh
    # scratch corpus, never into the fixtures. Passes only when the fuzzer finds nothing.
    set(corpus ${CMAKE_CURRENT_BINARY_DIR}/${stem}_corpus)
    set(seeds)
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/testdata)
      set(seeds ${CMAKE_CURRENT_SOURCE_DIR}/testdata)
    endif()
    add_test(NAME ${target}
      COMMAND sh -c "rm -rf \"$1\" && mkdir -p \"$1\" && exec \"$0\" -runs=${ARG_RUNS} -max_total_time=90 \"$@\"" $<TARGET_FILE:${target}> ${corpus} ${seeds})
    set_tests_properties(${target} PROPERTIES LABELS fuzz TIMEOUT 600)
  endforeach()
endfunction()

# Called once after every folder is added: the TSan and fuzz builds compile only what they run
# ("threads_tests" and "fuzz_targets").
function(kestrel_threads_target)
  get_property(targets GLOBAL PROPERTY KESTREL_THREADS_TARGETS)
  add_custom_target(threads_tests)
  if(targets)
    add_dependencies(threads_tests ${targets})
  endif()
  get_property(fuzzers GLOBAL PROPERTY KESTREL_FUZZ_TARGETS)
  add_custom_target(fuzz_targets)
  if(fuzzers)
    add_dependencies(fuzz_targets ${fuzzers})
  endif()
endfunction()

# Helpers shared by every folder's CMakeLists.txt.
#
#   kestrel_library(NAME [DIRS dir...] [DEPS lib...])
#       One static library from every .cpp of the listed directories (default: the current one)
#       except *_test.cpp, *_bench.cpp and *_fuzz.cpp.
#   kestrel_tests(LIBS lib... [THREADS file...])
#       One GoogleTest executable per *_test.cpp of the current directory, registered with CTest
#       through gtest_discover_tests, labelled with the folder name; files listed under THREADS are
#       labelled "threads" instead, which selects them for the ThreadSanitizer run.
#       The target "threads_tests" (see kestrel_threads_target) builds just those executables.
#   kestrel_benchmarks(LIBS lib...)
#       One Google Benchmark executable per *_bench.cpp; built, never run by CTest.
#   kestrel_fuzzers(LIBS lib...)
#       One libFuzzer executable per *_fuzz.cpp when KESTREL_FUZZERS is on and the compiler links
#       libFuzzer, each with a CTest test labelled "fuzz" that runs it -runs=50000 from testdata/.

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
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} Threads::Threads ${CMAKE_DL_LIBS})
endfunction()

function(kestrel_tests)
  cmake_parse_arguments(ARG "" "" "LIBS;THREADS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  if(folder STREQUAL "src")
    # A unit kept in <area>/src/ is named after its area, not after "src".
    get_filename_component(parent ${CMAKE_CURRENT_SOURCE_DIR} DIRECTORY)
    get_filename_component(folder ${parent} NAME)
  endif()
  foreach(src IN LISTS tests)
    get_filename_component(stem ${src} NAME_WE)
    set(target ${folder}_${stem})
    add_executable(${target} ${src})
    target_link_libraries(${target} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
    target_compile_definitions(${target} PRIVATE
      KESTREL_TESTDATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/testdata"
      KESTREL_BINARY_DIR="${CMAKE_BINARY_DIR}")
    get_filename_component(file ${src} NAME)
    # One label per test: gtest_discover_tests cannot pass a list-valued property through.
    if(file IN_LIST ARG_THREADS)
      set(label threads)
      set_property(GLOBAL APPEND PROPERTY KESTREL_THREADS_TARGETS ${target})
    else()
      set(label ${folder})
    endif()
    gtest_discover_tests(${target}
      WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
      PROPERTIES LABELS ${label}
      DISCOVERY_TIMEOUT 60)
  endforeach()
endfunction()

function(kestrel_benchmarks)
  if(NOT KESTREL_BENCHMARKS OR KESTREL_SANITIZE)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB benches CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_bench.cpp)
  get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  foreach(src IN LISTS benches)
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
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB fuzzers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_fuzz.cpp)
  get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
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
      COMMAND sh -c "rm -rf \"$1\" && mkdir -p \"$1\" && exec \"$0\" -runs=50000 \"$@\"" $<TARGET_FILE:${target}> ${corpus} ${seeds})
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

# Every outside dependency is found here, at configure time, so that a missing one stops the
# configuration with one line naming its Debian package instead of failing deep in the build.
#
#   kestrel_require(FOUND-VARIABLE debian-package)
#       Stops the configuration when the variable is false.

function(kestrel_require found package)
  if(NOT ${found})
    message(FATAL_ERROR " Missing dependency: the Debian package ${package} is not installed; run ./test.sh or ./demo.sh to install it")
  endif()
endfunction()

set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)

find_package(GTest QUIET)
kestrel_require(GTest_FOUND libgtest-dev)

if(KESTREL_BENCHMARKS)
  find_package(benchmark QUIET)
  kestrel_require(benchmark_FOUND libbenchmark-dev)
endif()

find_package(ZLIB QUIET)
kestrel_require(ZLIB_FOUND zlib1g-dev)

find_package(OpenSSL 3 QUIET COMPONENTS Crypto SSL)
kestrel_require(OpenSSL_FOUND libssl-dev)
# The crypto tests compare with the openssl command.
find_program(KESTREL_OPENSSL_PROGRAM openssl)
kestrel_require(KESTREL_OPENSSL_PROGRAM openssl)

find_path(PICOJSON_INCLUDE_DIR picojson.h)
kestrel_require(PICOJSON_INCLUDE_DIR picojson-dev)

# The tests' reference scripts need Debian's own interpreter and its modules.
find_program(KESTREL_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH)
kestrel_require(KESTREL_PYTHON3 python3)

# Cross build for AArch64 Linux: Debian's cross compiler (g++-aarch64-linux-gnu) against the :arm64
# development packages of the multiarch tree (/usr/lib/aarch64-linux-gnu), programs the build and
# the tests run (protoc, nginx, openssl...) from the build machine. Test executables run through
# qemu user mode (QEMU_CPU picks the processor model). No -L prefix for qemu: the :arm64 packages put
# the loader where the executables ask for it, and the cross compiler's own prefix would pair its
# loader with the multiarch libc, which leaves new threads spinning in pthread_create.
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# The build machine's pkg-config would hand out its own architecture's libraries.
find_program(PKG_CONFIG_EXECUTABLE aarch64-linux-gnu-pkg-config)

find_program(KESTREL_QEMU_AARCH64 qemu-aarch64)
if(NOT KESTREL_QEMU_AARCH64)
  message(FATAL_ERROR " Missing dependency: the Debian package qemu-user is not installed; run ./test.sh to install it")
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR ${KESTREL_QEMU_AARCH64})

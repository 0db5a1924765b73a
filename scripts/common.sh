# Shared by test.sh and demo.sh: package installation and the CMake builds.

# Packages the build, the tests and the demo need. Later layers append theirs here.
KESTREL_PACKAGES=(
  g++ cmake ninja-build ccache python3 libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev lld
  zlib1g-dev libssl-dev openssl python3-cryptography picojson-dev
  liblzma-dev libzstd-dev libdeflate-dev libisal-dev xz-utils zstd zip unzip
  protobuf-compiler libprotobuf-dev
  iproute2
  locales perl
  valgrind strace
  lsof xdg-user-dirs lsb-release acl
  openssh-client
  libhttp-parser-dev
  nginx tinyproxy-bin curl time
  python3-websockets
  libnghttp2-dev nghttp2-server nghttp2-client python3-h2
  libpsl-dev publicsuffix
)

# The AArch64 stage of test.sh: Debian's cross compiler, qemu user mode with its binfmt_misc
# registration lines, and the :arm64 development packages of what the cross build links (its
# benchmarks are off). libhttp-parser-dev and libisal-dev cannot be installed for two architectures at
# once; the cross build leaves out the benchmarks that need them.
KESTREL_CROSS_PACKAGES=(
  g++-aarch64-linux-gnu qemu-user qemu-user-binfmt
  libgtest-dev:arm64 libgmock-dev:arm64 zlib1g-dev:arm64 libssl-dev:arm64 liblzma-dev:arm64 libzstd-dev:arm64
  libdeflate-dev:arm64 libprotobuf-dev:arm64 libnghttp2-dev:arm64 libpsl-dev:arm64 pkg-config:arm64
)

install_missing_packages() {
  install_packages "${KESTREL_PACKAGES[@]}"
}

# Enables the arm64 architecture for apt once, then installs what the AArch64 stage needs.
install_cross_packages() {
  if [[ " $(dpkg --print-foreign-architectures | tr '\n' ' ') " != *" arm64 "* ]]; then
    echo "== enabling the arm64 architecture for apt"
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo dpkg --add-architecture arm64
  fi
  install_packages "${KESTREL_CROSS_PACKAGES[@]}"
}

# Lets the kernel run AArch64 programs through qemu (binfmt_misc, with Debian's registration line), so
# that the tests which start their own program afresh run in the AArch64 stage too. Answers false,
# changing nothing, where the machine does not allow it (no binfmt_misc, no right to mount it or to
# register) or where a registration of that name is there but disabled.
register_qemu_binfmt() {
  local dir=/proc/sys/fs/binfmt_misc conf=/usr/lib/binfmt.d/qemu-aarch64.conf
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  if [ ! -e "$dir/qemu-aarch64" ]; then
    [ -r "$conf" ] || return 1
    [ -e "$dir/register" ] || $sudo mount -t binfmt_misc binfmt_misc "$dir" 2>/dev/null || return 1
    $sudo tee "$dir/register" <"$conf" >/dev/null 2>&1 || return 1
  fi
  grep -qx enabled "$dir/qemu-aarch64" 2>/dev/null
}

# install_packages PACKAGE...: installs those not installed yet (a package may carry an :arch suffix).
install_packages() {
  local missing=()
  for pkg in "$@"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep 'install ok installed' >/dev/null || missing+=("$pkg")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "== installing: ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get update -qq
    # Installing nginx would start a system nginx on port 80; the tests start their own. A policy
    # that refuses every service start (answer 101) is put in place for the install when none is.
    local policy=/usr/sbin/policy-rc.d own_policy=""
    if [ ! -e "$policy" ]; then
      printf '#!/bin/sh\nexit 101\n' | $sudo tee "$policy" >/dev/null && $sudo chmod 755 "$policy" && own_policy=1
    fi
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
    local status=$?
    [ -z "$own_policy" ] || $sudo rm -f "$policy"
    return $status
  fi
}

# The number-text tests switch to en_US.UTF-8 for its thousands separator; generate it when missing.
ensure_test_locale() {
  if ! locale -a 2>/dev/null | grep -iE '^en_US\.utf-?8$' >/dev/null; then
    echo "== generating locale en_US.UTF-8"
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo localedef -i en_US -f UTF-8 en_US.UTF-8 ||
      echo "== could not generate en_US.UTF-8: the tests that need it will be skipped"
  fi
}

# Cache hits across clones in other folders (CI builds a fresh clone each run): hash paths relative
# to the source tree and leave the working directory out of the hash.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1

# configure_and_build DIR SANITIZER [TARGET] [extra cmake args...]
configure_and_build() {
  local dir=$1 sanitize=$2 target=${3:-all}
  shift 3 || shift $#
  echo "== build $dir ($target)"
  cmake -S . -B "$dir" -G Ninja -DKESTREL_SANITIZE="$sanitize" "$@" >/dev/null
  cmake --build "$dir" -j"$(nproc)" --target "$target"
}

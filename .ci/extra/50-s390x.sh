#!/usr/bin/env bash
# Big-endian: cross-builds the library, the tool and every test suite for s390x with Debian's
# g++-s390x-linux-gnu (cmake/s390x-linux-gnu.cmake) and runs all suites under QEMU's user-mode
# emulator. zlib and GoogleTest for the target come from .ci/cross-deps.sh. The compiler and
# QEMU are installed when missing; if they cannot be installed, or zlib's s390x packages cannot
# be fetched, the step says so and is skipped.
set -euo pipefail
cd "$(dirname "$0")/../.."
start=$SECONDS

SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
install_packages() {  # bounded: a slow mirror must not hold up CI
  export DEBIAN_FRONTEND=noninteractive
  timeout 300 $SUDO apt-get update -qq >/dev/null 2>&1 || true
  timeout 600 $SUDO apt-get install -y -qq --no-install-recommends "$@" >/dev/null 2>&1
}

if ! command -v s390x-linux-gnu-g++ >/dev/null || ! command -v qemu-s390x >/dev/null; then
  echo "installing g++-s390x-linux-gnu qemu-user"
  if ! install_packages g++-s390x-linux-gnu qemu-user ||
     ! command -v s390x-linux-gnu-g++ >/dev/null || ! command -v qemu-s390x >/dev/null; then
    echo "SKIPPED: the s390x cross compiler or qemu-user cannot be installed; no big-endian run"
    exit 0
  fi
fi

deps=build-deps-s390x
if ! .ci/cross-deps.sh s390x-linux-gnu s390x "$deps"; then
  echo "SKIPPED: zlib for s390x cannot be fetched or GoogleTest not built for it; no big-endian run"
  exit 0
fi

build=build-s390x
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE=cmake/s390x-linux-gnu.cmake -DVAVAVO_CROSS_ROOT="$PWD/$deps" >/dev/null
cmake --build "$build" -j2
built=$SECONDS
ctest --test-dir "$build" --output-on-failure -j2
echo "s390x passed: built in $((built - start)) s, suites under qemu in $((SECONDS - built)) s"

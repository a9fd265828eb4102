#!/usr/bin/env bash
# 32-bit: cross-builds the library, the tool and every test suite for i686 with Debian's
# g++-i686-linux-gnu (cmake/i686-linux-gnu.cmake) and runs all suites on this x86-64 machine;
# the programs load the cross package's own C and C++ libraries, so no i386 packages are
# installed. Among the suites, SizeQuery reads sparse files past 2 and 4 GiB through 64-bit
# file positions. zlib and GoogleTest for the target come from .ci/cross-deps.sh. The compiler
# is installed when missing; if it cannot be, or zlib's i386 packages cannot be fetched, the
# step says so and is skipped.
set -euo pipefail
cd "$(dirname "$0")/../.."
start=$SECONDS

SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
install_packages() {  # bounded: a slow mirror must not hold up CI
  export DEBIAN_FRONTEND=noninteractive
  timeout 300 $SUDO apt-get update -qq >/dev/null 2>&1 || true
  timeout 600 $SUDO apt-get install -y -qq --no-install-recommends "$@" >/dev/null 2>&1
}

if ! command -v i686-linux-gnu-g++ >/dev/null; then
  echo "installing g++-i686-linux-gnu"
  if ! install_packages g++-i686-linux-gnu || ! command -v i686-linux-gnu-g++ >/dev/null; then
    echo "SKIPPED: the i686 cross compiler cannot be installed; no 32-bit run"
    exit 0
  fi
fi

deps=build-deps-i686
if ! .ci/cross-deps.sh i686-linux-gnu i386 "$deps"; then
  echo "SKIPPED: zlib for i386 cannot be fetched or GoogleTest not built for it; no 32-bit run"
  exit 0
fi

build=build-i686
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE=cmake/i686-linux-gnu.cmake -DVAVAVO_CROSS_ROOT="$PWD/$deps" >/dev/null
cmake --build "$build" -j2
built=$SECONDS
ctest --test-dir "$build" --output-on-failure -j2
echo "i686 passed: built in $((built - start)) s, suites in $((SECONDS - built)) s"

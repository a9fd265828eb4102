#!/usr/bin/env bash
# Cross-builds the library, the tool and every test suite for another Linux target with
# Debian's cross compiler (cmake/TRIPLE.cmake) and runs all suites: under QEMU's user-mode
# emulator when EMULATOR is given (qemu-s390x), directly on this machine otherwise. zlib and
# GoogleTest for the target come from .ci/cross-deps.sh. The compiler (and QEMU) are installed
# when missing; if they cannot be, or zlib's packages for the target cannot be fetched, the
# step says so and is skipped.
#   .ci/cross-suites.sh NAME TRIPLE DEBIAN_ARCH [EMULATOR]
set -euo pipefail
name="$1" triple="$2" arch="$3" emulator="${4:-}"
cd "$(dirname "$0")/.."
. .ci/lib.sh
start=$SECONDS

packages="g++-$triple"
[ -n "$emulator" ] && packages="$packages qemu-user"
have_tools() { command -v "$triple-g++" >/dev/null && { [ -z "$emulator" ] || command -v "$emulator" >/dev/null; }; }
if ! have_tools; then
  echo "installing $packages"
  # shellcheck disable=SC2086
  if ! install_packages $packages || ! have_tools; then
    echo "SKIPPED: $packages cannot be installed; no $name run"
    exit 0
  fi
fi

deps="build-deps-$name"
if ! .ci/cross-deps.sh "$triple" "$arch" "$deps"; then
  echo "SKIPPED: zlib for $arch cannot be fetched or GoogleTest not built for it; no $name run"
  exit 0
fi

build="build-$name"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="cmake/$triple.cmake" -DVAVAVO_CROSS_ROOT="$PWD/$deps" >/dev/null
cmake --build "$build" -j2
built=$SECONDS
ctest --test-dir "$build" --output-on-failure -j2
echo "$name passed: built in $((built - start)) s, suites${emulator:+ under $emulator} in $((SECONDS - built)) s"

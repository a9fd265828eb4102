#!/usr/bin/env bash
# Cross-builds VAVAVO.DLL and its test program dll_test.exe for 64-bit Windows with MinGW-w64
# (Debian: apt-get install g++-mingw-w64-x86-64). Only the library sources are compiled.
#   windows/build-dll.sh [BUILD_DIR]      (default: build-mingw)
# Results: BUILD_DIR/VAVAVO.dll, BUILD_DIR/libVAVAVO.dll.a (import library), BUILD_DIR/dll_test.exe
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-build-mingw}"
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
cmake -S "$root/windows" -B "$build" "${generator[@]}" \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" -DCMAKE_BUILD_TYPE=Release
cmake --build "$build" -j2

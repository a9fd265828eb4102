#!/usr/bin/env bash
# Cross-builds VAVAVO.DLL and its test program dll_test.exe with MinGW-w64, for 64-bit and for
# 32-bit Windows, each in a folder of its own (Debian: apt-get install g++-mingw-w64-x86-64
# g++-mingw-w64-i686). Only the library sources are compiled.
#   windows/build-dll.sh [BUILD_DIR [ARCH...]]    (default: build-mingw win64 win32)
# Results, for ARCH win64 and win32: BUILD_DIR/ARCH/VAVAVO.dll, BUILD_DIR/ARCH/libVAVAVO.dll.a
# (import library) and the test programs BUILD_DIR/ARCH/dll_test.exe and import_test.exe.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-build-mingw}"
shift || true
architectures=("$@")
[ ${#architectures[@]} -eq 0 ] && architectures=(win64 win32)
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
for arch in "${architectures[@]}"; do
  case "$arch" in
    win64) toolchain=mingw-w64-x86_64.cmake ;;
    win32) toolchain=mingw-w64-i686.cmake ;;
    *) echo "unknown architecture $arch (win64 or win32)" >&2; exit 2 ;;
  esac
  cmake -S "$root/windows" -B "$build/$arch" "${generator[@]}" \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/$toolchain" -DCMAKE_BUILD_TYPE=Release
  cmake --build "$build/$arch" -j2
done

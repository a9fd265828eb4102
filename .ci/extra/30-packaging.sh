#!/usr/bin/env bash
# Packaging: installs the build that .ci/run made into a temporary prefix, checks what was
# installed, builds two consumers against it (one through find_package, one through pkg-config)
# and runs them, the installed tool and both examples on sample files, comparing the bytes with
# the data that was compressed.
#   .ci/extra/30-packaging.sh [BUILD_DIR]      (default: build)
set -euo pipefail
cd "$(dirname "$0")/../.."
root="$(pwd)"
build="${1:-build}"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"
fail() { echo "FAIL: $*" >&2; exit 1; }

# The examples and the tool come from the same build as the library being installed.
cmake --build "$build" --target vavavo stream_file
tool_built=no
if cmake --build "$build" --target help | grep '^vavavo_tool:' >/dev/null; then
  cmake --build "$build" --target vavavo_tool
  tool_built=yes
fi
cmake --install "$build" --prefix "$prefix" >/dev/null

echo "-- installed files"
(cd "$prefix" && find . -type f -o -type l | sort)
library="$(find "$prefix" -name 'libvavavo.so.[0-9]*' -type f -print -quit)"
[ -n "$library" ] || fail "no libvavavo.so.N.N.N installed"
libdir="$(dirname "$library")"
soname="$(readelf -d "$library" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')"
[ "$soname" = "libvavavo.so.1" ] || fail "soname is '$soname', not libvavavo.so.1"
[ -L "$libdir/$soname" ] && [ -L "$libdir/libvavavo.so" ] || fail "soname or development link missing"
exports="$(nm -D --defined-only "$library" | awk '$2 == "T" { print $3 }' | LC_ALL=C sort | tr '\n' ' ')"
expected="DORAVEVAZEZIDU VAVAVOALLOC VAVAVOCLOSE VAVAVOFREE VAVAVOOPEN VAVAVOREAD"
expected="$expected vavavo_at_end vavavo_build_index vavavo_close vavavo_computed_crc vavavo_entry"
expected="$expected vavavo_entry_name vavavo_entry_offset vavavo_entry_output vavavo_error"
expected="$expected vavavo_error_string vavavo_export_index vavavo_fault_offset vavavo_import_index"
expected="$expected vavavo_input_offset vavavo_next_entry vavavo_open_file vavavo_open_memory"
expected="$expected vavavo_open_reader vavavo_open_reader_seekable vavavo_output_size vavavo_read"
expected="$expected vavavo_seek vavavo_tell vavavo_total_output "
[ "$exports" = "$expected" ] || fail "installed library exports: $exports"
[ -f "$prefix/include/vavavo.h" ] || fail "include/vavavo.h not installed"
[ -f "$prefix/include/vavavo_stream.h" ] || fail "include/vavavo_stream.h not installed"
for f in vavavoConfig.cmake vavavoConfigVersion.cmake vavavoTargets.cmake; do
  [ -f "$libdir/cmake/vavavo/$f" ] || fail "$f not installed"
done
[ -f "$libdir/pkgconfig/vavavo.pc" ] || fail "vavavo.pc not installed"

python3 tests/packaging/make_samples.py "$work/samples"
samples="$work/samples"
expect_sample() {  # expect_sample LABEL OUTPUT: OUTPUT must hold exactly the sample's bytes
  cmp -s "$samples/sample.txt" "$2" || fail "$1: output differs from the compressed data"
  echo "ok  $1"
}

echo "-- consumer through find_package(vavavo)"
cmake -S tests/packaging/cmake_consumer -B "$work/cmake-consumer" -G Ninja \
  -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cmake-consumer" >/dev/null
for s in sample.txt.gz sample.zip; do
  "$work/cmake-consumer/consumer" "$samples/$s" >"$work/out"
  expect_sample "find_package consumer, $s" "$work/out"
done
ldd "$work/cmake-consumer/consumer" | grep "libvavavo.so.1 => $libdir/" >/dev/null ||
  fail "the find_package consumer does not load the installed library"
if cmake -S tests/packaging/cmake_consumer -B "$work/cmake-consumer-2" -G Ninja \
  -DCMAKE_PREFIX_PATH="$prefix" -DVAVAVO_WANTED_VERSION=2.0 >/dev/null 2>&1; then
  fail "find_package(vavavo 2.0) accepted version 1"
fi
echo "ok  find_package(vavavo 2.0) refuses version 1"

echo "-- consumer through pkg-config"
export PKG_CONFIG_PATH="$libdir/pkgconfig"
[ "$(pkg-config --modversion vavavo)" = "$(sed -n 's/^project(vavavo VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)" ] ||
  fail "vavavo.pc version differs from the project's"
# shellcheck disable=SC2046
cc -o "$work/pc-consumer" tests/packaging/consumer.c $(pkg-config --cflags --libs vavavo)
for s in sample.txt.gz sample.zip; do
  LD_LIBRARY_PATH="$libdir" "$work/pc-consumer" "$samples/$s" >"$work/out"
  expect_sample "pkg-config consumer, $s" "$work/out"
done

echo "-- examples"
for s in sample.txt.gz sample.zip; do
  "$build/examples/stream_file" "$samples/$s" >"$work/out" 2>"$work/err" || fail "$(cat "$work/err")"
  expect_sample "examples/stream_file, $s" "$work/out"
  python3 examples/stream_file.py --library "$library" "$samples/$s" >"$work/out" 2>"$work/err" ||
    fail "$(cat "$work/err")"
  expect_sample "examples/stream_file.py, $s" "$work/out"
done
# The bundled samples, when they are there.
if [ -f samples/hello.txt ]; then
  for s in hello.txt.gz hello.zip; do
    "$build/examples/stream_file" "samples/$s" 2>/dev/null | cmp -s - samples/hello.txt ||
      fail "examples/stream_file, samples/$s"
    python3 examples/stream_file.py --library "$library" "samples/$s" 2>/dev/null |
      cmp -s - samples/hello.txt || fail "examples/stream_file.py, samples/$s"
    echo "ok  both examples, samples/$s"
  done
fi
# A damaged file: the examples must say so by their exit status.
head -c 20000 "$samples/sample.txt.gz" >"$work/cut.gz"
if "$build/examples/stream_file" "$work/cut.gz" >/dev/null 2>&1; then fail "stream_file accepted a cut file"; fi
if VAVAVO_LIBRARY="$library" python3 examples/stream_file.py "$work/cut.gz" >/dev/null 2>&1; then
  fail "stream_file.py accepted a cut file"
fi
echo "ok  both examples fail on a cut gzip file"

if [ "$tool_built" = yes ]; then
  echo "-- installed tool and its man page"
  "$prefix/bin/vavavo" "$samples/sample.txt.gz" >"$work/out"
  expect_sample "installed vavavo, sample.txt.gz" "$work/out"
  page="$(find "$prefix" -path '*/man1/vavavo.1')"
  [ -n "$page" ] || fail "man page vavavo.1 not installed"
  version="$("$prefix/bin/vavavo" --version | sed -n 's/^vavavo \([0-9][0-9.]*\).*/\1/p')"
  grep -q "^\.TH VAVAVO 1 .*\"vavavo $version\"" "$page" || fail "man page does not name version $version"
  # Every long option of --help appears in the man page.
  for option in $("$prefix/bin/vavavo" --help | grep -o -- '--[a-z][a-z-]*' | sort -u); do
    sed 's/\\-/-/g; s/\\f[BIR]//g' "$page" | grep -- "$option" >/dev/null || fail "man page lacks $option"
  done
  echo "ok  man page names the tool's version and every long option of --help"
fi
echo "packaging passed"

#!/usr/bin/env bash
# The Python package on 32-bit x86: built for i686 and its unittest suite run on this x86-64
# machine by an i686 interpreter. Debian's i386 interpreter cannot be installed beside the
# machine's own (python3.X-minimal is one architecture per system), but its library can:
# libpython3.X and its standard library are taken from Debian's i386 .deb files under a private
# apt configuration (no dpkg database, no foreign architecture added, as .ci/cross-deps.sh
# does), and the interpreter is the one-line program that calls Py_BytesMain, linked against
# that libpython with the cross compiler; it runs with the cross package's C and C++ libraries
# (/usr/i686-linux-gnu/lib), as the i686 suites do. setuptools is the machine's own (pure
# Python). Skipped, saying why, when the compiler or the packages cannot be had.
set -euo pipefail
cd "$(dirname "$0")/../.."
. .ci/lib.sh
root="$(pwd)"
start=$SECONDS

if ! command -v i686-linux-gnu-g++ >/dev/null; then
  install_packages g++-i686-linux-gnu || true
  command -v i686-linux-gnu-g++ >/dev/null || { echo "SKIPPED: no g++-i686-linux-gnu"; exit 0; }
fi
version="$(/usr/bin/python3 -c 'import sys; print("%d.%d" % sys.version_info[:2])')"
setuptools_dir="$(/usr/bin/python3 -c 'import os, setuptools; print(os.path.dirname(os.path.dirname(setuptools.__file__)))' 2>/dev/null)" ||
  { echo "SKIPPED: no setuptools for /usr/bin/python3"; exit 0; }

tree="$root/build-deps-python-i686"
if [ ! -e "$tree/.complete" ]; then
  rm -rf "$tree"
  apt_dir="$tree/.apt"
  mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/debs"
  apt_private=(-o "APT::Architecture=i386" -o "APT::Architectures::=i386"
    -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache"
    -o "Dir::State::status=/dev/null" -o "APT::Sandbox::User=root")
  # libpython, its standard library, and the shared libraries of the modules the suite uses.
  packages=(libpython$version libpython$version-stdlib libpython$version-minimal
    libpython$version-dev libexpat1 zlib1g libffi8 libbz2-1.0 liblzma5 libcrypt1 libssl3 libuuid1)
  if ! timeout 300 apt-get "${apt_private[@]}" -qq update ||
     ! (cd "$apt_dir/debs" && timeout 600 apt-get "${apt_private[@]}" -qq download "${packages[@]/%/:i386}"); then
    echo "SKIPPED: Debian's i386 packages of Python $version cannot be fetched"
    rm -rf "$tree"
    exit 0
  fi
  for deb in "$apt_dir"/debs/*.deb; do dpkg-deb -x "$deb" "$tree"; done
  rm -rf "$apt_dir"
  touch "$tree/.complete"
fi

libdirs="$tree/usr/lib/i386-linux-gnu:$tree/lib/i386-linux-gnu:/usr/i686-linux-gnu/lib"
python="$tree/python3"
printf '#include <Python.h>\nint main(int argc, char **argv) { return Py_BytesMain(argc, argv); }\n' \
  > "$tree/main.c"
i686-linux-gnu-gcc -O2 -o "$python" "$tree/main.c" -I"$tree/usr/include" \
  -I"$tree/usr/include/python$version" -L"$tree/usr/lib/i386-linux-gnu" -lpython"$version" \
  -Wl,--dynamic-linker=/usr/i686-linux-gnu/lib/ld-linux.so.2 -Wl,-rpath,"$libdirs"
run() { PYTHONHOME="$tree/usr" LD_LIBRARY_PATH="$libdirs" "$@"; }
run "$python" -c 'import struct, sys; assert struct.calcsize("P") == 4; print("interpreter:", sys.version.split()[0], "32-bit")'

build="$root/build-python-i686"
rm -rf "$build"
(cd python && CFLAGS="-I$tree/usr/include" PYTHONPATH="$setuptools_dir" run "$python" setup.py \
  --quiet build --parallel 2 --build-base "$build" --build-lib "$build/lib" \
  --build-temp "$build/temp" 2>&1 | grep -v "byte-compiling is disabled" || true)
ls "$build"/lib/vavavo/_vavavo*i386*.so >/dev/null
built=$SECONDS
(cd "$build" && PYTHONPATH="$build/lib" run "$python" -m unittest discover -s "$root/python/tests" \
  -t "$root/python/tests")
echo "python-i686 passed: built in $((built - start)) s, suite in $((SECONDS - built)) s"

#!/usr/bin/env bash
# vavavo.dask against Dask: installs Debian's python3-dask and python3-distributed for this
# step only (the other steps and the README's test command do not need them; without them the
# package's suite skips test_dask.py) and runs test_dask.py with Debian's interpreter:
# partitions of every size against the text that was compressed, and a local cluster of two
# worker processes. The package is the one that .ci/run built when CMake built it for this
# interpreter, else it is built here with the interpreter's own setup.py build.
#   .ci/extra/75-python-dask.sh [BUILD_DIR]      (default: build)
set -euo pipefail
cd "$(dirname "$0")/../.."
. .ci/lib.sh
build="${1:-build}"
python=/usr/bin/python3

if ! "$python" -c "import dask.bag, distributed" 2>/dev/null; then
  install_packages python3-dask python3-distributed || true
  "$python" -c "import dask.bag, distributed" 2>/dev/null ||
    { echo "SKIPPED: python3-dask and python3-distributed cannot be installed"; exit 0; }
fi

suffix="$("$python" -c 'import sysconfig; print(sysconfig.get_config_var("EXT_SUFFIX"))')"
if [ -d "$build" ] && cmake --build "$build" --target vavavo_python >/dev/null 2>&1 &&
   [ -e "$build/python/lib/vavavo/_vavavo$suffix" ]; then
  lib="$(cd "$build/python/lib" && pwd)"
  echo "the package built by CMake in $build"
else
  work="$(mktemp -d)"
  trap 'rm -rf "$work"' EXIT
  lib="$work/lib"
  (cd python && "$python" setup.py --quiet build --parallel 2 --build-base "$work" \
    --build-lib "$lib" --build-temp "$work/temp" 2>&1 | grep -v "byte-compiling is disabled" || true)
  ls "$lib/vavavo/_vavavo$suffix" >/dev/null
fi
PYTHONPATH="$lib" "$python" -m unittest discover --verbose -s python/tests -t python/tests \
  -p test_dask.py

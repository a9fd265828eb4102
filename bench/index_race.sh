#!/usr/bin/env bash
# The random-access race (bench/index_race.py) with what it needs: installs Debian's
# python3-indexed-gzip and gztool when they are missing (only here, never for the tests),
# builds the Python package into BUILD (default build/), then runs the race with Debian's
# interpreter, passing any arguments on.
#   bench/index_race.sh [--build DIR] [index_race.py arguments]
set -euo pipefail
cd "$(dirname "$0")/.."
build=build
if [ "${1:-}" = "--build" ]; then build="$2"; shift 2; fi
. .ci/lib.sh
missing=""
for p in python3-indexed-gzip gztool gzip; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
# shellcheck disable=SC2086
[ -z "$missing" ] || install_packages $missing
cmake -S . -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target vavavo_python >/dev/null
PYTHONPATH="$build/python/lib" exec /usr/bin/python3 bench/index_race.py "$@"

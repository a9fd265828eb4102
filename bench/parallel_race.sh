#!/usr/bin/env bash
# The threads race (bench/bgzf_threads.py) with what it needs: installs Debian's tabix (for
# bgzip) and time (for /usr/bin/time) when they are missing (only here, never for the tests),
# builds the tool in release mode into BUILD (default build-bench/), then runs the race,
# passing any arguments on.
#   bench/parallel_race.sh [--build DIR] [bgzf_threads.py arguments]
set -euo pipefail
cd "$(dirname "$0")/.."
build=build-bench
if [ "${1:-}" = "--build" ]; then build="$2"; shift 2; fi
. .ci/lib.sh
missing=""
command -v bgzip > /dev/null || missing="$missing tabix"
[ -x /usr/bin/time ] || missing="$missing time"
# shellcheck disable=SC2086
[ -z "$missing" ] || install_packages $missing
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVAVAVO_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target vavavo_tool >/dev/null
exec python3 bench/bgzf_threads.py --tool "$build/tools/vavavo/vavavo" "$@"

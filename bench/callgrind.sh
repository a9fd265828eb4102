#!/usr/bin/env bash
# Instructions per decompressed byte under callgrind: a repeatable measure where wall-clock
# figures move from run to run. Runs one decode of FILE through each named decoder of the
# benchmark binary (only the bench_decode_<decoder> function is counted, so start-up and the
# option parsing stay out) and prints Ir / decompressed bytes.
#
#   bench/callgrind.sh [FILE] [DECODER...]
#
# FILE defaults to prose.txt.l6.gz of the corpus, the decoders to "vavavo zlib". The binary is
# $BENCH if set, else the first of build-bench/bench/vavavo_bench and build/bench/vavavo_bench.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
file="${1:-$root/../shared/bench/corpus/prose.txt.l6.gz}"
shift || true
decoders=("$@")
[ ${#decoders[@]} -eq 0 ] && decoders=(vavavo zlib)

bench="${BENCH:-}"
if [ -z "$bench" ]; then
  for candidate in "$root/build-bench/bench/vavavo_bench" "$root/build/bench/vavavo_bench"; do
    if [ -x "$candidate" ]; then bench="$candidate"; break; fi
  done
fi
if [ -z "$bench" ] || [ ! -x "$bench" ]; then
  echo "benchmark binary not found: build the vavavo_bench target or set BENCH" >&2
  exit 2
fi
command -v valgrind >/dev/null || { echo "valgrind is not installed (apt-get install valgrind)" >&2; exit 2; }
[ -f "$file" ] || { echo "no such file: $file" >&2; exit 2; }

out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
printf '%-12s %14s %12s %8s  %s\n' decoder Ir bytes Ir/byte "$(basename "$file")"
for d in "${decoders[@]}"; do
  valgrind --tool=callgrind --callgrind-out-file="$out/$d.out" \
    --toggle-collect="bench_decode_$d" \
    "$bench" --only "$d" --rounds 1 --no-check "$file" >"$out/$d.log" 2>"$out/$d.err" ||
    { echo "$d: run failed, see:" >&2; cat "$out/$d.err" >&2; exit 1; }
  bytes="$(awk '$1 == "bytes" { print $2; exit }' "$out/$d.log")"
  ir="$(awk '$1 == "totals:" { print $2; exit }' "$out/$d.out")"
  if [ -z "$bytes" ] || [ "$bytes" = 0 ] || [ -z "$ir" ]; then
    echo "$d: decode failed or nothing counted" >&2
    exit 1
  fi
  awk -v d="$d" -v ir="$ir" -v b="$bytes" 'BEGIN { printf "%-12s %14d %12d %8.2f\n", d, ir, b, ir / b }'
done

#!/usr/bin/env bash
# Bounded fuzzing: builds the libFuzzer targets with clang-14 (AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each for 60 s on a copy of its seed corpus. A crash,
# an input that takes more than a second, a leak or a sanitizer report fails the step.
# clang-14 and libclang-rt-14-dev come from .ci/packages.d/fuzz.txt; without them the step
# is skipped.
set -euo pipefail
cd "$(dirname "$0")/../.."

if ! command -v clang++-14 > /dev/null || ! command -v clang-14 > /dev/null; then
  echo "fuzz: clang-14 is not installed; skipping the fuzz run"
  exit 0
fi
if ! ls /usr/lib/llvm-14/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a > /dev/null 2>&1 &&
   ! ls /usr/lib/clang/14*/lib/linux/libclang_rt.fuzzer-*.a > /dev/null 2>&1; then
  echo "fuzz: the libFuzzer runtime (libclang-rt-14-dev) is not installed; skipping the fuzz run"
  exit 0
fi

CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DVAVAVO_FUZZ=ON -DVAVAVO_BUILD_TESTS=OFF
cmake --build build-fuzz --target exports_fuzz tables_fuzz

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
for target in exports tables; do
  cp -r "fuzz/corpus/$target" "$work/corpus-$target"
  mkdir -p "$work/artifacts-$target"
  echo "fuzz: $target for 60 s"
  if ! timeout 300 "build-fuzz/fuzz/${target}_fuzz" -max_total_time=60 -timeout=1 \
      -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$work/artifacts-$target/" \
      "$work/corpus-$target" > "$work/$target.log" 2>&1; then
    status=1
    echo "fuzz: $target FAILED"
    tail -n 60 "$work/$target.log"
    for artifact in "$work/artifacts-$target"/*; do
      [ -e "$artifact" ] || continue
      echo "reproducer $(basename "$artifact") (base64):"
      base64 -w 0 "$artifact"
      echo
    done
  else
    grep -E '^stat::(number_of_executed_units|average_exec_per_sec)' "$work/$target.log" || true
  fi
done
exit $status

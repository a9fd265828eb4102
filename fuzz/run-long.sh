#!/usr/bin/env bash
# Runs every libFuzzer target (or the ones named) for a given time each, one after another, on
# a corpus that is kept between runs, then merges what the run found back into the seed corpus
# (fuzz/corpus/<target>/) minimised: libFuzzer's -merge=1 adds only the inputs that reach
# coverage the seeds do not. Prints the executions, the coverage (cov: edges, ft: features)
# and the new corpus entries of each target, and the total time. A crash, a leak, an input
# slower than the time limit or a sanitizer report fails the run; its input is left in the
# work directory's artifacts and printed in base64.
#
#   fuzz/run-long.sh [-t seconds per target] [-T seconds per input] [-w work directory]
#                    [--no-merge] [target...]
#
# Defaults: 600 s per target; 5 s per input (the targets bound their work to well under a
# second of CPU, the margin is for a busy machine); work directory fuzz-work/ (git-ignored:
# keep it to go on where the last run stopped); every target. --no-merge leaves fuzz/corpus/
# alone (CI uses it, with a fresh work directory). Needs clang-14 and libclang-rt-14-dev;
# builds into build-fuzz/.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=600
per_input=5
work=fuzz-work
merge=1
targets=()
while [ $# -gt 0 ]; do
  case "$1" in
    -t) seconds="$2"; shift 2 ;;
    -T) per_input="$2"; shift 2 ;;
    -w) work="$2"; shift 2 ;;
    --no-merge) merge=0; shift ;;
    -h|--help) sed -n '2,17p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "run-long.sh: unknown option $1" >&2; exit 2 ;;
    *) targets+=("$1"); shift ;;
  esac
done
if [ ${#targets[@]} -eq 0 ]; then
  for source in fuzz/*_fuzz.cc; do
    name=$(basename "$source" .cc)
    targets+=("${name%_fuzz}")
  done
fi

start=$(date +%s)
CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DVAVAVO_FUZZ=ON -DVAVAVO_BUILD_TESTS=OFF > /dev/null
cmake --build build-fuzz -j2 --target "${targets[@]/%/_fuzz}"

mkdir -p "$work"
status=0
summary=""
for target in "${targets[@]}"; do
  corpus="$work/corpus/$target"
  artifacts="$work/artifacts/$target"
  log="$work/$target.log"
  mkdir -p "$corpus" "$artifacts"
  cp -rn "fuzz/corpus/$target/." "$corpus/"
  echo "fuzz: $target for $seconds s"
  if ! timeout $((seconds + 300)) "build-fuzz/fuzz/${target}_fuzz" -max_total_time="$seconds" \
      -timeout="$per_input" -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$artifacts/" \
      "$corpus" > "$log" 2>&1; then
    status=1
    echo "fuzz: $target FAILED"
    tail -n 60 "$log"
    for artifact in "$artifacts"/*; do
      [ -e "$artifact" ] || continue
      echo "reproducer $artifact (base64):"
      base64 -w 0 "$artifact"
      echo
    done
  fi
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
  coverage=$(grep -oE 'cov: [0-9]+ ft: [0-9]+' "$log" | tail -n 1)
  added=0
  if [ "$merge" = 1 ] && [ -n "$execs" ]; then
    before=$(ls "fuzz/corpus/$target" | wc -l)
    "build-fuzz/fuzz/${target}_fuzz" -merge=1 -timeout=5 -rss_limit_mb=2048 \
      "fuzz/corpus/$target" "$corpus" > "$work/$target.merge.log" 2>&1
    added=$(( $(ls "fuzz/corpus/$target" | wc -l) - before ))
  fi
  line="$target: ${execs:-?} executions (${rate:-?}/s), ${coverage:-no coverage line}"
  [ "$merge" = 1 ] && line="$line, $added new corpus entries"
  summary="$summary$line"$'\n'
  echo "fuzz: $line"
done
echo "fuzz: summary"
printf '%s' "$summary"
echo "fuzz: $(( $(date +%s) - start )) s in all, the build included"
exit $status

#!/usr/bin/env bash
# The stream interface under ThreadSanitizer: builds the stream suites with
# -DVAVAVO_SANITIZE_THREAD=ON and runs them, the stress case (a thread per core opening,
# reading and closing streams over good, cut and damaged inputs) for 10 s; a data race between
# streams on different threads (or any other report) fails the step. ParallelMembers runs the
# worker threads of one stream (BGZF members decoded ahead, closes in the middle),
# ParallelScratch those of one member decoded from scratch, and ParallelIndex those of a file
# decoded from its index's checkpoints.
set -euo pipefail
cd "$(dirname "$0")/../.."

cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVAVAVO_SANITIZE_THREAD=ON
cmake --build build-tsan --target stream_threads_test stream_sources_test stream_members_test \
  stream_entries_test stream_stress_test parallel_members_test parallel_scratch_test \
  parallel_index_test
VAVAVO_STRESS_SECONDS=10 TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir build-tsan --output-on-failure -j2 -R '^(Stream(Threads|Sources|Members|Entries)|ParallelMembers|ParallelScratch|ParallelIndex)\.'

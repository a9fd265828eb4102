#!/usr/bin/env python3
"""Plain gzip files decoded on threads from scratch: `vavavo -c FILE > /dev/null` on one
thread against `vavavo -T N -c` on files of at least 200 MB of output, then the stage times of
the decoding ahead (bench/scratch_stages.cc) and the model of 8 and 16 cores they give.

The inputs are made once (kept under --dir): the shared corpus's text files (prose, html, xml,
source, table) and its executable files (exe, lib), each set decompressed, concatenated and
repeated to --size bytes, then compressed with gzip -6 and -1; the text also with pigz -6,
igzip -1 and libdeflate-gzip -6 when they are installed. Each program's output is checked once
against the raw data (SHA-256); then one thread and N threads run in alternating order, round
after round, so that a slow spell of the shared machine falls on both alike. The table gives
the median wall-clock seconds, MB/s of output and the ratio of one thread's median to N's.

    python3 bench/scratch_race.py [--build DIR] [--rounds N] [--size BYTES] [--threads N (6)]

Build the tool and the stage program in release mode first:

    cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release && cmake --build build-bench --target vavavo_tool vavavo_scratch_stages
"""
import argparse
import gzip
import os
import shutil
import statistics
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from timing import output_digest, repeated_file, rounds_in_turn, timed  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SETS = {
    "text": ["prose.txt", "html.tar", "xml.tar", "source.tar", "table.txt"],
    "exe": ["exe.tar", "lib.so"],
}


def make_raw(corpus, names, size, path):
    return repeated_file(path, size, lambda: b"".join(
        gzip.decompress(open(os.path.join(corpus, n + ".l6.gz"), "rb").read()) for n in names))


def compressed(raw, name, command):
    path = f"{raw}.{name}.gz"
    if not os.path.exists(path):
        with open(raw, "rb") as src, open(path + ".part", "wb") as out:
            subprocess.run(command, stdin=src, stdout=out, check=True)
        os.rename(path + ".part", path)
    return path


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build-bench"))
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--size", type=int, default=200_000_000)
    parser.add_argument("--threads", type=int, default=6)
    parser.add_argument("--corpus", default=os.path.join(ROOT, "..", "..", "shared", "bench",
                                                         "corpus"))
    parser.add_argument("--dir", default="/tmp/vavavo-bench-scratch")
    parser.add_argument("--only", help="only inputs whose name contains this")
    args = parser.parse_args()
    tool = os.path.join(args.build, "tools", "vavavo", "vavavo")
    stages = os.path.join(args.build, "bench", "vavavo_scratch_stages")
    for program in (tool, stages):
        if not os.path.exists(program):
            sys.exit(f"no {program}: build it first (see --help)")
    os.makedirs(args.dir, exist_ok=True)
    inputs = []
    for set_name, names in SETS.items():
        raw = os.path.join(args.dir, set_name + ".raw")
        size, expected = make_raw(args.corpus, names, args.size, raw)
        encoders = [("gzip-6", ["gzip", "-6", "-c"]), ("gzip-1", ["gzip", "-1", "-c"])]
        if set_name == "text":
            encoders += [("pigz-6", ["pigz", "-6", "-c"]), ("igzip-1", ["igzip", "-1", "-c"]),
                         ("libdeflate-6", ["libdeflate-gzip", "-6", "-c"])]
        for name, command in encoders:
            if shutil.which(command[0]) is None:
                print(f"({command[0]} not installed: {set_name} {name} left out)")
                continue
            label = f"{set_name} {name}"
            if args.only and args.only not in label:
                continue
            inputs.append((label, compressed(raw, name, command), size, expected))

    n = args.threads
    print(f"{args.rounds} alternating rounds, medians of wall-clock seconds (a shared machine: "
          f"expect noise)")
    print(f"| input | MB in | 1 thread s | -T {n} s | 1 thread MB/s | -T {n} MB/s | speed-up |")
    print("|---|---:|---:|---:|---:|---:|---:|")
    for label, path, size, expected in inputs:
        programs = [("one", [tool, "-c", path]), ("many", [tool, "-T", str(n), "-c", path])]
        for _, command in programs:
            if output_digest(command)[1] != expected:
                sys.exit(f"{' '.join(command)}: wrong output")
        times = rounds_in_turn(programs, args.rounds, lambda command: timed(command)[0])
        one, many = statistics.median(times["one"]), statistics.median(times["many"])
        print(f"| {label} | {os.path.getsize(path) / 1e6:.0f} | {one:.3f} | {many:.3f} | "
              f"{size / 1e6 / one:.0f} | {size / 1e6 / many:.0f} | {one / many:.2f}x |")
    print()
    for label, path, _, _ in inputs:
        print(f"## {label}")
        sys.stdout.flush()
        subprocess.run([stages, path, str(n)], check=True)


if __name__ == "__main__":
    main()

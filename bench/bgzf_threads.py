#!/usr/bin/env python3
"""BGZF decoding on threads: `vavavo -c FILE > /dev/null` on one thread, `vavavo -T 2 -c` and
`bgzip -@2 -d -c` (Debian package tabix) on one BGZF file of at least 200 MB of output.

The file is made once (kept under /tmp for later runs): the raw files of the shared corpus
(every *.l6.gz, decompressed and concatenated) repeated until they reach --size bytes, then
compressed with `bgzip -@2`. Each program's output is checked once against the raw data
(SHA-256); then the programs run in alternating order, round after round (each round starts
one program later), so that a slow spell of the shared machine falls on all of them alike. The
table gives the median wall-clock seconds, the decompressed MB/s, and the ratio of our
one-thread median time to each program's (above 1: faster than our one thread).

    python3 bench/bgzf_threads.py [--tool PATH] [--rounds N] [--size BYTES] [--threads N]

Build the tool in release mode first:

    cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release && cmake --build build-bench --target vavavo_tool
"""
import argparse
import glob
import gzip
import hashlib
import os
import shutil
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def make_input(corpus, size, path):
    raw_path = path[:-3]
    if not (os.path.exists(path) and os.path.exists(raw_path)):
        parts = [gzip.decompress(open(f, "rb").read())
                 for f in sorted(glob.glob(os.path.join(corpus, "*.l6.gz")))]
        once = b"".join(parts)
        with open(raw_path, "wb") as out:
            written = 0
            while written < size:
                out.write(once)
                written += len(once)
        with open(raw_path, "rb") as src, open(path, "wb") as out:
            subprocess.run(["bgzip", "-@2", "-c"], stdin=src, stdout=out, check=True)
    digest = hashlib.sha256()
    with open(raw_path, "rb") as f:
        while block := f.read(1 << 20):
            digest.update(block)
    return os.path.getsize(raw_path), digest.hexdigest()


def output_digest(command):
    digest = hashlib.sha256()
    with subprocess.Popen(command, stdout=subprocess.PIPE) as p:
        while block := p.stdout.read(1 << 20):
            digest.update(block)
    if p.returncode != 0:
        sys.exit(f"{' '.join(command)} failed ({p.returncode})")
    return digest.hexdigest()


def timed(command):
    with open(os.devnull, "wb") as sink:
        start = time.perf_counter()
        subprocess.run(command, stdout=sink, check=True)
        return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tool", default=os.path.join(ROOT, "build-bench", "tools", "vavavo",
                                                       "vavavo"))
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--size", type=int, default=210_000_000)
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--corpus", default=os.path.join(ROOT, "..", "..", "shared", "bench",
                                                         "corpus"))
    parser.add_argument("--input", default="/tmp/vavavo-bench-bgzf.bin.gz")
    args = parser.parse_args()
    if not os.path.exists(args.tool):
        sys.exit(f"no tool at {args.tool}: build it first (see --help)")
    if shutil.which("bgzip") is None:
        sys.exit("bgzip is not installed (Debian: tabix)")
    size, expected = make_input(args.corpus, args.size, args.input)
    n = args.threads
    programs = [
        ("vavavo (1 thread)", [args.tool, "-c", args.input]),
        (f"vavavo -T {n}", [args.tool, "-T", str(n), "-c", args.input]),
        (f"bgzip -@{n} -d", ["bgzip", f"-@{n}", "-d", "-c", args.input]),
    ]
    for name, command in programs:
        if output_digest(command) != expected:
            sys.exit(f"{name}: wrong output")
    times = {name: [] for name, _ in programs}
    for r in range(args.rounds):
        order = programs[r % len(programs):] + programs[:r % len(programs)]
        for name, command in order:
            times[name].append(timed(command))
    base = statistics.median(times[programs[0][0]])
    print(f"{size / 1e6:.0f} MB of output, {os.path.getsize(args.input) / 1e6:.0f} MB of BGZF, "
          f"{args.rounds} alternating rounds, medians (a shared machine: expect noise)")
    print(f"| program | seconds | MB/s | vs our 1 thread |")
    print(f"|---|---:|---:|---:|")
    for name, _ in programs:
        t = statistics.median(times[name])
        print(f"| {name} | {t:.3f} | {size / 1e6 / t:.0f} | {base / t:.2f}x |")


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Decoding on threads: `vavavo -c FILE > /dev/null` on one thread and with `-T N`, against
`bgzip -@N -d -c` and `bgzip -d -c` (Debian package tabix), on a BGZF file of at least 200 MB
of output; then our one thread against `-T N` on a multi-member gzip file that is not BGZF, and
on a one-member gzip file read through its index.

The files are made once (kept under /tmp for later runs): the raw files of the shared corpus
(every *.l6.gz, decompressed and concatenated) repeated until they reach --size bytes, then
compressed with `bgzip -@2` (BGZF) and, for the multi-member file, zlib at level 6 in members of
4 MiB of input (as `cat a.gz b.gz ...` makes), and for the indexed file, zlib at level 6 in one
member with its index beside it (`vavavo --write-index`, a checkpoint every 4 MiB of output), read
through the index with `--offset=0`. Each program's output is checked once against
the raw data (SHA-256); then the programs of a file run in alternating order, round after round
(each round starts one program later), so that a slow spell of the shared machine falls on all
of them alike. For each program the table gives the median wall-clock seconds, the median CPU
seconds (user + sys, every thread), the largest resident set (the process's peak, as
/usr/bin/time -v reports it), and the ratios of our one-thread medians to the program's (above
1: faster, or less CPU, than our one thread). The load average before and after is printed:
wall-clock ratios mean little when other jobs hold the cores.

With `perf` installed, one more line per file models two free cores: the CPU each thread of `-T N`
used (perf record -e task-clock, --model-runs runs), against our one thread's: the busiest
thread bounds the wall clock.

    python3 bench/bgzf_threads.py [--tool PATH] [--rounds N] [--size BYTES] [--threads N]
                                  [--model-runs N]

bench/parallel_race.sh installs bgzip when it is missing, builds the tool and runs this.
"""
import argparse
import glob
import gzip
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from timing import output_digest, repeated_file, rounds_in_turn, timed  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def raw_data(corpus, size, raw_path):
    return repeated_file(raw_path, size, lambda: b"".join(
        gzip.decompress(open(f, "rb").read())
        for f in sorted(glob.glob(os.path.join(corpus, "*.l6.gz")))))


def make_bgzf(raw_path, path):
    if not os.path.exists(path):
        with open(raw_path, "rb") as src, open(path + ".part", "wb") as out:
            subprocess.run(["bgzip", "-@2", "-c"], stdin=src, stdout=out, check=True)
        os.rename(path + ".part", path)


def make_members(raw_path, path, piece=4 << 20):
    if not os.path.exists(path):
        with open(raw_path, "rb") as src, open(path + ".part", "wb") as out:
            while block := src.read(piece):
                c = zlib.compressobj(6, zlib.DEFLATED, 31)
                out.write(c.compress(block) + c.flush())
        os.rename(path + ".part", path)


def make_indexed(raw_path, path, tool):
    if not os.path.exists(path):
        with open(raw_path, "rb") as src, open(path + ".part", "wb") as out:
            c = zlib.compressobj(6, zlib.DEFLATED, 31)
            while block := src.read(4 << 20):
                out.write(c.compress(block))
            out.write(c.flush())
        os.rename(path + ".part", path)
    if not os.path.exists(path + ".vvi"):
        subprocess.run([tool, "--write-index", path], check=True)


def race(programs, rounds, size, expected, title):
    for name, command in programs:
        if output_digest(command)[1] != expected:
            sys.exit(f"{name}: wrong output")
    load_before = os.getloadavg()[0]
    runs = rounds_in_turn(programs, rounds, lambda command: timed(command, peak=True))
    load_after = os.getloadavg()[0]
    med = {name: (statistics.median(w for w, _, _ in v), statistics.median(c for _, c, _ in v),
                  max(m for _, _, m in v)) for name, v in runs.items()}
    base_wall, base_cpu, _ = med[programs[0][0]]
    print(f"\n{title}: {size / 1e6:.0f} MB of output, {rounds} alternating rounds, medians; "
          f"load average {load_before:.1f} before, {load_after:.1f} after")
    print("| program | wall s | MB/s | wall vs our 1 thread | CPU s | CPU vs our 1 thread "
          "| peak RSS MB |")
    print("|---|---:|---:|---:|---:|---:|---:|")
    for name, _ in programs:
        wall, cpu, rss = med[name]
        print(f"| {name} | {wall:.3f} | {size / 1e6 / wall:.0f} | {base_wall / wall:.2f}x | "
              f"{cpu:.3f} | {base_cpu / cpu:.2f}x | {rss:.0f} |")


def thread_cpu(command):
    """CPU milliseconds of each thread of one run, busiest first (perf task-clock samples)."""
    with tempfile.TemporaryDirectory() as tmp:
        data = os.path.join(tmp, "perf.data")
        with open(os.devnull, "wb") as sink:
            subprocess.run(["perf", "record", "-q", "-e", "task-clock", "-c", "250000", "-o", data,
                            "--"] + command, stdout=sink, stderr=subprocess.DEVNULL, check=True)
        report = subprocess.run(["perf", "report", "-i", data, "--sort", "pid", "--stdio", "-n"],
                                capture_output=True, text=True, check=True).stdout
    samples = [int(m.group(1)) for m in re.finditer(r"^\s+[\d.]+%\s+(\d+)\s+\d+:", report, re.M)]
    return sorted((s * 0.25 for s in samples), reverse=True)


def model(one, many, runs, threads):
    if shutil.which("perf") is None:
        print("\n(no perf: the model of free cores is left out)")
        return
    serial = [sum(thread_cpu(one)) for _ in range(runs)]
    split = [thread_cpu(many) for _ in range(runs)]
    print(f"\nModel of {threads} free cores ({runs} runs each, perf task-clock): one thread "
          + ", ".join(f"{s:.0f}" for s in serial) + " ms of CPU; with -T "
          + f"{threads}, per thread " + "; ".join("/".join(f"{t:.0f}" for t in s) for s in split)
          + " ms")
    ratios = [statistics.median(serial) / s[0] for s in split]
    total = [sum(s) / statistics.median(serial) for s in split]
    print(f"one thread's CPU / the busiest thread's: "
          + ", ".join(f"{r:.2f}" for r in ratios)
          + f" (median {statistics.median(ratios):.2f}); all threads' CPU / one thread's: "
          + ", ".join(f"{t:.2f}" for t in total))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tool", default=os.path.join(ROOT, "build-bench", "tools", "vavavo",
                                                       "vavavo"))
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--size", type=int, default=210_000_000)
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--model-runs", type=int, default=3)
    parser.add_argument("--corpus", default=os.path.join(ROOT, "..", "..", "shared", "bench",
                                                         "corpus"))
    parser.add_argument("--input", default="/tmp/vavavo-bench-bgzf.bin.gz")
    args = parser.parse_args()
    if not os.path.exists(args.tool):
        sys.exit(f"no tool at {args.tool}: build it first (see --help)")
    if shutil.which("bgzip") is None:
        sys.exit("bgzip is not installed (Debian: tabix; bench/parallel_race.sh installs it)")
    if not os.path.exists("/usr/bin/time"):
        sys.exit("/usr/bin/time is not installed (Debian: time)")
    raw_path = args.input[:-3]
    size, expected = raw_data(args.corpus, args.size, raw_path)
    make_bgzf(raw_path, args.input)
    members = raw_path + ".members.gz"
    make_members(raw_path, members)
    n = args.threads
    one = [args.tool, "-c", args.input]
    many = [args.tool, "-T", str(n), "-c", args.input]
    race([("vavavo (1 thread)", one),
          (f"vavavo -T {n}", many),
          (f"bgzip -@{n} -d", ["bgzip", f"-@{n}", "-d", "-c", args.input]),
          ("bgzip -d", ["bgzip", "-d", "-c", args.input])],
         args.rounds, size, expected,
         f"BGZF ({os.path.getsize(args.input) / 1e6:.0f} MB)")
    model(one, many, args.model_runs, n)
    one_members = [args.tool, "-c", members]
    many_members = [args.tool, "-T", str(n), "-c", members]
    race([("vavavo (1 thread)", one_members), (f"vavavo -T {n}", many_members)],
         args.rounds, size, expected,
         f"gzip members of 4 MiB, not BGZF ({os.path.getsize(members) / 1e6:.0f} MB)")
    model(one_members, many_members, args.model_runs, n)
    indexed = raw_path + ".indexed.gz"
    make_indexed(raw_path, indexed, args.tool)
    one = [args.tool, "--offset=0", "-c", indexed]
    many = [args.tool, "-T", str(n), "--offset=0", "-c", indexed]
    race([("vavavo (1 thread)", one), (f"vavavo -T {n}", many)], args.rounds, size, expected,
         f"indexed: one gzip member with its index ({os.path.getsize(indexed) / 1e6:.0f} MB)")
    model(one, many, args.model_runs, n)


if __name__ == "__main__":
    main()

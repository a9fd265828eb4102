#!/usr/bin/env python3
"""Random access side by side: our Python package against indexed_gzip (Debian:
python3-indexed-gzip) and gztool (Debian: gztool), at the same checkpoint spacing.

The data: the bench corpus's files decompressed and concatenated, then generated log-like text
until --size MB of output, gzip -6. For each tool: the time to build the full index, the index
file's size, and the median and 99th percentile of a seek plus a 64 KiB read at random offsets
spread over the whole file (each one far from the one before, so that no buffer of recent
output serves it), every tool opening the file afresh with the exported index. indexed_gzip is
also measured with its default settings. gztool runs as a process per read (its interface is
the command line), so its figures include a process start.

    bench/index_race.py [--size MB] [--spacing MiB] [--seeks N] [--work DIR]

Needs the vavavo package on PYTHONPATH (a build's python/lib) and runs under the Python that
has indexed_gzip (/usr/bin/python3 on Debian).
"""
import argparse
import gzip
import os
import pathlib
import random
import statistics
import subprocess
import sys
import time

import vavavo

try:
    import indexed_gzip
except ImportError:
    indexed_gzip = None

HERE = pathlib.Path(__file__).resolve().parent
CORPUS = HERE.parent.parent / "shared" / "bench" / "corpus"
READ = 65536


def make_data(path, size):
    """Writes the data's .gz and returns the output length."""
    raw = path.with_suffix("")
    total = 0
    with open(raw, "wb") as out:
        for f in sorted(CORPUS.glob("*.l6.gz")):
            data = gzip.decompress(f.read_bytes())
            out.write(data)
            total += len(data)
        rng = random.Random(1)
        words = ["alpha", "beta", "gamma", "delta", "request", "served", "error", "cache", "ms"]
        while total < size:
            chunk = "".join(
                f"{i:08d} " + " ".join(rng.choice(words) for _ in range(rng.randint(3, 12)))
                + f" {rng.randint(0, 99999)}\n" for i in range(20000)).encode()
            out.write(chunk)
            total += len(chunk)
    with open(path, "wb") as out:
        subprocess.run(["gzip", "-6", "-c", str(raw)], stdout=out, check=True)
    raw.unlink()
    return total


def timed(call):
    start = time.perf_counter()
    result = call()
    return time.perf_counter() - start, result


def percentiles(times):
    times = sorted(times)
    return statistics.median(times), times[min(len(times) - 1, int(len(times) * 0.99))]


def race_python(opener, index, offsets):
    """Builds the full index through a file from opener() and exports it, then times seeks
    plus reads through a fresh file that imports it: (build seconds, index bytes, (median,
    99th percentile))."""
    def build():
        with opener() as f:
            f.build_full_index()
            f.export_index(str(index))
    seconds, _ = timed(build)
    times = []
    with opener() as f:
        f.import_index(str(index))
        for offset in offsets:
            start = time.perf_counter()
            f.seek(offset)
            f.read(READ)
            times.append(time.perf_counter() - start)
    return seconds, index.stat().st_size, percentiles(times)


def race_vavavo(path, spacing, offsets, work):
    return race_python(lambda: vavavo.open(str(path), spacing=spacing), work / "data.gz.vvi",
                       offsets)


def race_indexed_gzip(path, spacing, offsets, work, defaults=False):
    options = {} if defaults else {"spacing": spacing}
    return race_python(lambda: indexed_gzip.IndexedGzipFile(str(path), **options),
                       work / ("igzip-defaults.idx" if defaults else "igzip.idx"), offsets)


def race_gztool(path, spacing, offsets, work):
    index = work / "data.gzi.gztool"
    if index.exists():
        index.unlink()
    span = max(1, spacing >> 20)
    seconds, _ = timed(lambda: subprocess.run(
        ["gztool", "-s", str(span), "-I", str(index), "-i", str(path)],
        check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
    times = []
    for offset in offsets:
        start = time.perf_counter()
        subprocess.run(["gztool", "-I", str(index), "-b", str(offset), "-r", str(READ), str(path)],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        times.append(time.perf_counter() - start)
    return seconds, index.stat().st_size, percentiles(times)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", type=int, default=200, help="MB of output (10^6 bytes)")
    parser.add_argument("--spacing", type=int, default=4, help="MiB between checkpoints")
    parser.add_argument("--seeks", type=int, default=200)
    parser.add_argument("--work", default="index-race-work")
    args = parser.parse_args()
    work = pathlib.Path(args.work)
    work.mkdir(exist_ok=True)
    path = work / "data.gz"
    length = make_data(path, args.size * 1000000)
    spacing = args.spacing << 20
    rng = random.Random(2)
    offsets = []
    while len(offsets) < args.seeks:
        offset = rng.randrange(length - READ)
        if not offsets or abs(offset - offsets[-1]) > length // 8:
            offsets.append(offset)
    print(f"data: {length} bytes of output, {path.stat().st_size} compressed "
          f"(bench corpus *.l6.gz decompressed, then generated text; gzip -6); "
          f"spacing {args.spacing} MiB; {args.seeks} seeks + {READ}-byte reads")
    rows = [("vavavo", race_vavavo(path, spacing, offsets, work))]
    if indexed_gzip is not None:
        rows.append(("indexed_gzip", race_indexed_gzip(path, spacing, offsets, work)))
        rows.append(("indexed_gzip (defaults)",
                     race_indexed_gzip(path, spacing, offsets, work, defaults=True)))
    else:
        print("indexed_gzip not importable here: left out", file=sys.stderr)
    if subprocess.run(["sh", "-c", "command -v gztool"], stdout=subprocess.DEVNULL).returncode == 0:
        rows.append(("gztool (a process per read)", race_gztool(path, spacing, offsets, work)))
    print("| tool | build full index (s) | index size (bytes) | seek + 64 KiB read, median (ms) "
          "| 99th percentile (ms) |")
    print("|---|---|---|---|---|")
    for name, (seconds, size, (median, p99)) in rows:
        print(f"| {name} | {seconds:.2f} | {size} | {median * 1000:.2f} | {p99 * 1000:.2f} |")


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Races the vavavo Python package against the standard library on the shared corpus:

    vavavo.open(p).read()   against   gzip.open(p).read()   and   zlib.decompress(data, 31)

(zlib.decompress gets the file's bytes already in memory; the other two open the path). Each
decoder's output is checked once against RAW.sha256 (or, without it, against zlib's); then the
decoders run interleaved for --rounds rounds in this one process. The table gives the median
decompressed MB/s per file and decoder and the ratios of vavavo to gzip and zlib; the last
lines give the geometric mean and the smallest ratio over the .gz files.

    cmake --build build --target vavavo_python
    PYTHONPATH=build/python/lib python3 bench/python_bench.py [--rounds N] [--cpu-time]
        [--filter SUBSTR] [DIR_OR_FILE...]      (default: ../shared/bench/corpus/*.gz)

--threads N adds a line that decodes N different files at once, one thread each, through
vavavo and through gzip, against the same files one after the other: the parallel speed-up
that releasing the GIL gives.
"""
import argparse
import gzip
import hashlib
import math
import os
import statistics
import sys
import threading
import time
import zlib

import vavavo

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CORPUS = os.path.join(ROOT, "..", "shared", "bench", "corpus")


def read_vavavo(path, data):
    with vavavo.open(path) as f:
        return f.read()


def read_gzip(path, data):
    with gzip.open(path) as f:
        return f.read()


def read_zlib(path, data):
    return zlib.decompress(data, 31)


DECODERS = [("vavavo", read_vavavo), ("gzip", read_gzip), ("zlib", read_zlib)]


def corpus_files(arguments, name_filter):
    files = []
    for argument in arguments or [CORPUS]:
        if os.path.isdir(argument):
            files += [os.path.join(argument, n) for n in sorted(os.listdir(argument))
                      if n.endswith(".gz")]
        else:
            files.append(argument)
    return [f for f in files if name_filter in os.path.basename(f)]


def expected_digests(files):
    """name -> (sha256, length) from RAW.sha256 beside the corpus, where there is one."""
    digests = {}
    for directory in {os.path.dirname(os.path.abspath(f)) for f in files}:
        listing = os.path.join(directory, "..", "RAW.sha256")
        if os.path.exists(listing):
            with open(listing) as lines:
                for line in lines:
                    if not line.startswith("#") and line.strip():
                        digest, length, name = line.split()
                        digests[name] = (digest, int(length))
    return digests


def check(files):
    digests = expected_digests(files)
    for path in files:
        with open(path, "rb") as f:
            data = f.read()
        raw_name = os.path.basename(path).rsplit(".", 2)[0]
        reference = digests.get(raw_name)
        if reference is None:
            out = zlib.decompress(data, 31)
            reference = (hashlib.sha256(out).hexdigest(), len(out))
        for name, decode in DECODERS:
            out = decode(path, data)
            if (hashlib.sha256(out).hexdigest(), len(out)) != reference:
                sys.exit(f"{name} decoded {path} wrongly")


def timed(clock, decode, path, data):
    start = clock()
    out = decode(path, data)
    return clock() - start, len(out)


def race(files, rounds, clock):
    rows = []
    for path in files:
        with open(path, "rb") as f:
            data = f.read()
        seconds = {name: [] for name, _ in DECODERS}
        size = 0
        for _ in range(rounds):
            for name, decode in DECODERS:
                elapsed, size = timed(clock, decode, path, data)
                seconds[name].append(elapsed)
        speeds = {name: size / statistics.median(s) / 1e6 for name, s in seconds.items()}
        rows.append((os.path.basename(path), speeds))
        print(f"{os.path.basename(path):26} " + " ".join(f"{speeds[n]:9.0f}" for n, _ in DECODERS)
              + f" {speeds['vavavo'] / speeds['gzip']:9.2f} {speeds['vavavo'] / speeds['zlib']:9.2f}",
              flush=True)
    return rows


def summary(rows, peer):
    ratios = [(speeds["vavavo"] / speeds[peer], name) for name, speeds in rows]
    mean = math.exp(sum(math.log(r) for r, _ in ratios) / len(ratios))
    smallest = min(ratios)
    return f"{mean:.2f} (smallest {smallest[0]:.2f}, {smallest[1]})"


def parallel(files, count, decode, rounds):
    """Wall seconds (medians over the rounds) to decode `count` files one after the other, and
    all at once, one thread each. Only meaningful with `count` idle cores."""
    chosen = files[:count]
    serial, together = [], []
    for _ in range(rounds):
        start = time.perf_counter()
        for path in chosen:
            decode(path, None)
        serial.append(time.perf_counter() - start)
        threads = [threading.Thread(target=decode, args=(path, None)) for path in chosen]
        start = time.perf_counter()
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        together.append(time.perf_counter() - start)
    return statistics.median(serial), statistics.median(together)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("inputs", nargs="*", help="corpus directories or .gz files")
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--filter", default="", help="only files whose name contains this")
    parser.add_argument("--cpu-time", action="store_true",
                        help="time by the thread's CPU seconds instead of the wall clock")
    parser.add_argument("--threads", type=int, default=2,
                        help="files decoded at once for the parallel line (0: none)")
    args = parser.parse_args()

    files = corpus_files(args.inputs, args.filter)
    if not files:
        sys.exit("no .gz files found (give the corpus directory as an argument)")
    clock = time.thread_time if args.cpu_time else time.perf_counter
    print(f"vavavo {vavavo.__file__}\nPython {sys.version.split()[0]}, zlib "
          f"{zlib.ZLIB_RUNTIME_VERSION}; {len(files)} files, median of {args.rounds} rounds, "
          f"{'CPU' if args.cpu_time else 'wall'} time")
    check(files)
    print(f"{'file (MB/s)':26} {'vavavo':>9} {'gzip':>9} {'zlib':>9} {'x gzip':>9} {'x zlib':>9}")
    rows = race(files, args.rounds, clock)
    print(f"geometric mean, vavavo against gzip.open: {summary(rows, 'gzip')}")
    print(f"geometric mean, vavavo against zlib.decompress: {summary(rows, 'zlib')}")
    if args.threads > 1 and len(files) >= args.threads:
        for name, decode in DECODERS[:2]:
            serial, together = parallel(files, args.threads, decode, args.rounds)
            print(f"{name}: {args.threads} files one after the other {serial:.2f} s, in "
                  f"{args.threads} threads {together:.2f} s (speed-up {serial / together:.2f})")


if __name__ == "__main__":
    main()

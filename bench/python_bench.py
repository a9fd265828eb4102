#!/usr/bin/env python3
"""Races the vavavo Python package against the standard library on the shared corpus, in
one run and one process, in three uses:

    read   vavavo.open(p).read()      against gzip.open(p).read() and zlib.decompress(data, 31)
    lines  for line in vavavo.open(p, "rt")    against the same loop over gzip.open(p, "rt")
    tar    tarfile.open(fileobj=vavavo.open(p), mode="r|"), every member read,
           against the same over gzip.open(p)

(zlib.decompress gets the file's bytes already in memory; the others open the path. Lines are
iterated over the text files of the corpus (.txt and .log), tar over the .tar files.) Each
decoder's output is checked once against RAW.sha256 (or, without it, against zlib's); then the
decoders run interleaved for --rounds rounds. The tables give the median decompressed MB/s per
file and decoder and the ratios of vavavo to the others; the lines under each table give the
geometric mean and the smallest ratio.

    cmake --build build --target vavavo_python
    PYTHONPATH=build/python/lib python3 bench/python_bench.py [--rounds N] [--cpu-time]
        [--filter SUBSTR] [--uses read,lines,tar] [DIR_OR_FILE...]
        (default: ../shared/bench/corpus/*.gz)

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
import tarfile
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


def lines_of(opener):
    # The text is decoded as gzip.open users commonly do; surrogateescape takes any byte.
    def lines(path, data):
        count = size = 0
        with opener(path, "rt", encoding="utf-8", errors="surrogateescape", newline="") as f:
            for line in f:
                count += 1
                size += len(line)
        return size
    return lines


def tar_of(opener):
    def members(path, data):
        size = 0
        with opener(path) as f, tarfile.open(fileobj=f, mode="r|") as archive:
            for member in archive:
                if member.isfile():
                    size += len(archive.extractfile(member).read())
        return size
    return members


# use -> (which corpus files, [(decoder name, function)]): the first decoder is vavavo, the
# ratios are vavavo's against each of the others. A function returns the bytes decoded, or
# a size when the output is not kept.
USES = {
    "read": (lambda name: True,
             [("vavavo", read_vavavo), ("gzip", read_gzip), ("zlib", read_zlib)]),
    "lines": (lambda name: ".txt." in name or ".log." in name,
              [("vavavo", lines_of(vavavo.open)), ("gzip", lines_of(gzip.open))]),
    "tar": (lambda name: ".tar." in name,
            [("vavavo", tar_of(vavavo.open)), ("gzip", tar_of(gzip.open))]),
}
DECODERS = USES["read"][1]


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
    return clock() - start, out if isinstance(out, int) else len(out)


def race(files, rounds, clock, decoders):
    """MB/s of decoded data (the raw file's size over the median time) per file and decoder;
    decoders that return a size must agree with the first on it."""
    names = [name for name, _ in decoders]
    print(f"{'file (MB/s)':26} " + " ".join(f"{n:>9}" for n in names) + " "
          + " ".join(f"{'x ' + n:>9}" for n in names[1:]))
    rows = []
    for path in files:
        with open(path, "rb") as f:
            data = f.read()
        seconds = {name: [] for name in names}
        sizes = {}
        for _ in range(rounds):
            for name, decode in decoders:
                elapsed, sizes[name] = timed(clock, decode, path, data)
                seconds[name].append(elapsed)
        if len(set(sizes.values())) != 1:
            sys.exit(f"{path}: the decoders disagree on the size: {sizes}")
        size = sizes[names[0]]
        speeds = {name: size / statistics.median(s) / 1e6 for name, s in seconds.items()}
        rows.append((os.path.basename(path), speeds))
        print(f"{os.path.basename(path):26} " + " ".join(f"{speeds[n]:9.0f}" for n in names)
              + " " + " ".join(f"{speeds[names[0]] / speeds[n]:9.2f}" for n in names[1:]),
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
    parser.add_argument("--uses", default="read,lines,tar",
                        help="which uses to race, comma-separated (read, lines, tar)")
    parser.add_argument("--threads", type=int, default=2,
                        help="files decoded at once for the parallel line (0: none)")
    args = parser.parse_args()

    files = corpus_files(args.inputs, args.filter)
    if not files:
        sys.exit("no .gz files found (give the corpus directory as an argument)")
    uses = args.uses.split(",")
    for use in uses:
        if use not in USES:
            sys.exit(f"--uses: unknown use {use!r} (read, lines, tar)")
    clock = time.thread_time if args.cpu_time else time.perf_counter
    print(f"vavavo {vavavo.__version__} {vavavo.__file__}\nPython {sys.version.split()[0]}, "
          f"zlib {zlib.ZLIB_RUNTIME_VERSION}; median of {args.rounds} rounds, "
          f"{'CPU' if args.cpu_time else 'wall'} time")
    check(files)
    for use in uses:
        chosen, decoders = USES[use]
        use_files = [f for f in files if chosen(os.path.basename(f))]
        if not use_files:
            continue
        print(f"\n== {use}: {len(use_files)} files")
        rows = race(use_files, args.rounds, clock, decoders)
        for peer, _ in decoders[1:]:
            print(f"{use}: geometric mean, vavavo against {peer}: {summary(rows, peer)}")
    if args.threads > 1 and len(files) >= args.threads:
        for name, decode in DECODERS[:2]:
            serial, together = parallel(files, args.threads, decode, args.rounds)
            print(f"{name}: {args.threads} files one after the other {serial:.2f} s, in "
                  f"{args.threads} threads {together:.2f} s (speed-up {serial / together:.2f})")


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""One big gzip file's lines counted on a Dask cluster: Dask's own read_text, which cannot cut
a gzip file (one partition, one worker decodes it all with Python's gzip module), against
vavavo.dask.read_text in partitions of --blocksize (each decoded from the index's checkpoint
before it), and vavavo.dask.read_text in one partition (our decoder without the split).

The data: generated log-like text lines until --size MB of output, gzip -6, kept in --work
and used again by later runs. The cluster: a LocalCluster of --workers worker processes of one
thread each, started once; each round runs every contender once, in an order that turns from
round to round, and the table gives the median wall-clock seconds of --rounds rounds. The
vavavo figures include the read_text call itself, which decodes the file once in the driver
to build its index (given apart too). Every contender must count the same lines.

Because the machine this runs on may be shared, the contenders are first run in one process on
the synchronous scheduler, timed in CPU seconds, and a model says what --workers free cores
would give: the read_text call, then the busiest worker's share of the partitions.

    PYTHONPATH=build/python/lib /usr/bin/python3 bench/dask_split.py [--size MB]
        [--blocksize SIZE] [--workers N] [--rounds N] [--work DIR]

Needs Dask and its distributed scheduler (Debian: python3-dask, python3-distributed).
"""
import argparse
import os
import pathlib
import random
import statistics
import subprocess
import tempfile
import time
import warnings

import dask.bag
import distributed

import vavavo
import vavavo.dask


def make_data(path, size):
    """Writes the data's .gz (unless it is there) and returns its output length."""
    if path.exists():
        with vavavo.open(path) as f:
            return f.seek(0, os.SEEK_END)
    raw = path.with_suffix("")
    rng = random.Random(1)
    words = ["alpha", "beta", "gamma", "delta", "request", "served", "error", "cache", "ms",
             "GET", "POST", "/index.html", "/api/v2/items", "user=", "status=200", "status=404"]
    total, line = 0, 0
    with open(raw, "wb") as out:
        while total < size:
            chunk = "".join(
                f"2026-12-14T{(line + i) % 86400 // 3600:02d}:{(line + i) % 3600 // 60:02d}:"
                f"{(line + i) % 60:02d} {line + i:09d} "
                + " ".join(rng.choice(words) for _ in range(rng.randint(3, 14)))
                + f" {rng.randint(0, 999999)}\n" for i in range(20000)).encode()
            out.write(chunk)
            total += len(chunk)
            line += 20000
    with open(path, "wb") as out:
        subprocess.run(["gzip", "-6", "-c", str(raw)], stdout=out, check=True)
    raw.unlink()
    return total


def cpu_seconds(contenders, rounds, counts):
    """{name: (partitions, read_text's CPU seconds, count's)} on the synchronous scheduler,
    medians of the rounds, taken in turns as on the cluster."""
    made = {name: [] for name, _ in contenders}
    computed = {name: [] for name, _ in contenders}
    partitions = {}
    for round_number in range(rounds):
        turn = round_number % len(contenders)
        for name, make in contenders[turn:] + contenders[:turn]:
            start = time.process_time()
            bag = make()
            middle = time.process_time()
            counts.add(bag.count().compute(scheduler="sync"))
            computed[name].append(time.process_time() - middle)
            made[name].append(middle - start)
            partitions[name] = bag.npartitions
    return {name: (partitions[name], statistics.median(made[name]),
                   statistics.median(computed[name])) for name, _ in contenders}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", type=int, default=200, help="MB of output (default 200)")
    parser.add_argument("--blocksize", default="16 MiB", help="vavavo's partitions (16 MiB)")
    parser.add_argument("--workers", type=int, default=2)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--work", default=os.path.join(tempfile.gettempdir(), "vavavo-dask-bench"))
    args = parser.parse_args()

    work = pathlib.Path(args.work)
    work.mkdir(parents=True, exist_ok=True)
    path = work / f"lines-{args.size}MB.gz"
    size = make_data(path, args.size * 1000 * 1000)
    print(f"{path}: {size / 1e6:.1f} MB of output, {path.stat().st_size / 1e6:.1f} MB gzip -6")

    contenders = [
        ("Dask's read_text (one partition)", lambda: dask.bag.read_text(str(path))),
        (f"vavavo.dask.read_text, blocksize {args.blocksize}",
         lambda: vavavo.dask.read_text(str(path), blocksize=args.blocksize)),
        ("vavavo.dask.read_text, one partition", lambda: vavavo.dask.read_text(str(path))),
    ]
    counts = set()
    serial = cpu_seconds(contenders, args.rounds, counts)
    print(f"In one process (the synchronous scheduler), CPU seconds, median of {args.rounds}; "
          f"the model: the read_text call, then the partitions spread over {args.workers} "
          f"free cores (the busiest one has ceil(partitions / {args.workers}) of them):")
    print("| contender | partitions | read_text (s) | partitions (s) | model (s) | "
          "model against Dask's |")
    print("|---|---|---|---|---|---|")
    base = None
    for name, (count, made, computed) in serial.items():
        model = made + computed * -(-count // args.workers) / count
        base = base or model
        print(f"| {name} | {count} | {made:.2f} | {computed:.2f} | {model:.2f} | "
              f"{base / model:.2f} |")

    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        cluster = distributed.LocalCluster(n_workers=args.workers, threads_per_worker=1,
                                           processes=True, dashboard_address=None)
    with cluster, distributed.Client(cluster) as client:
        graph = {name: [] for name, _ in contenders}
        busiest = {name: [] for name, _ in contenders}
        total = {name: [] for name, _ in contenders}
        partitions = {}
        for round_number in range(args.rounds):
            turn = round_number % len(contenders)
            for name, make in contenders[turn:] + contenders[:turn]:
                before = client.run(time.process_time)
                start = time.perf_counter()
                bag = make()
                made = time.perf_counter()
                counts.add(bag.count().compute())
                total[name].append(time.perf_counter() - start)
                after = client.run(time.process_time)
                busiest[name].append(max(after[w] - before[w] for w in before))
                graph[name].append(made - start)
                partitions[name] = bag.npartitions
    if len(counts) != 1:
        raise SystemExit(f"the contenders counted different lines: {sorted(counts)}")
    print(f"\n{counts.pop()} lines; {args.workers} worker processes of one thread; median of "
          f"{args.rounds} rounds (read_text: the call, which builds vavavo's index in the "
          f"driver, wall-clock; busiest worker: the CPU seconds of the worker process that "
          f"used most; total: the call and count().compute(), wall-clock)")
    base = statistics.median(total[contenders[0][0]])
    print("| contender | partitions | read_text (s) | busiest worker, CPU (s) | total (s) | "
          "speed against Dask's |")
    print("|---|---|---|---|---|---|")
    for name, _ in contenders:
        seconds = statistics.median(total[name])
        print(f"| {name} | {partitions[name]} | {statistics.median(graph[name]):.2f} | "
              f"{statistics.median(busiest[name]):.2f} | {seconds:.2f} | {base / seconds:.2f} |")

if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""The tool's speed as users meet it: `vavavo -dc FILE > /dev/null` against `gzip -dc`,
`pigz -dc`, `libdeflate-gunzip -c` and `igzip -dc` on one large level-6 gzip file.

The file is made once per run: the raw files of the shared corpus (every *.l6.gz, decompressed
and concatenated, about 126 MB) compressed again with `gzip -6`. Each program's output is checked
once against the raw data (SHA-256); then the programs run in alternating order, round after
round (each round starts one program later), so that a slow spell of the shared machine falls
on all of them alike. The table gives the median wall-clock and CPU seconds (user + system of
the process and its threads), the decompressed MB/s, and each program's median time divided by
the tool's (above 1: the tool is faster).

    python3 bench/tool_speed.py [--tool PATH] [--rounds N] [--corpus DIR] [--input FILE.gz]

Programs that are not installed are left out (Debian packages: gzip, pigz, libdeflate-tools,
isal). Build the tool in release mode first:

    cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release && cmake --build build-bench --target vavavo_tool
"""
import argparse
import hashlib
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from timing import CHUNK, output_digest, rounds_in_turn, timed  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

def default_tool():
    for build in ("build-bench", "build"):
        path = os.path.join(ROOT, build, "tools", "vavavo", "vavavo")
        if os.access(path, os.X_OK):
            return path
    return os.path.join(ROOT, "build", "tools", "vavavo", "vavavo")


def default_corpus():
    # The corpus lies beside the checkout (../shared), or beside the folder of worktrees.
    for up in ("..", os.path.join("..", "..")):
        path = os.path.normpath(os.path.join(ROOT, up, "shared", "bench", "corpus"))
        if os.path.isdir(path):
            return path
    return os.path.normpath(os.path.join(ROOT, "..", "shared", "bench", "corpus"))


def make_input(corpus, workdir):
    """Concatenates the corpus' raw files and compresses them with gzip -6; returns the
    path of the .gz file, the raw size and the raw SHA-256."""
    sources = sorted(f for f in os.listdir(corpus) if f.endswith(".l6.gz"))
    if not sources:
        sys.exit(f"no *.l6.gz files in {corpus}")
    raw = os.path.join(workdir, "corpus.raw")
    digest = hashlib.sha256()
    size = 0
    with open(raw, "wb") as out:
        for name in sources:
            proc = subprocess.Popen(["zcat", os.path.join(corpus, name)], stdout=subprocess.PIPE)
            while True:
                block = proc.stdout.read(CHUNK)
                if not block:
                    break
                out.write(block)
                digest.update(block)
                size += len(block)
            if proc.wait() != 0:
                sys.exit(f"zcat failed on {name}")
    gz = os.path.join(workdir, "corpus.raw.gz")
    with open(gz, "wb") as out:
        subprocess.run(["gzip", "-6", "-n", "-c", raw], stdout=out, check=True)
    os.remove(raw)
    return gz, size, digest.hexdigest()


def raw_digest(gz):
    """Size and SHA-256 of a given file's content, by gzip -dc."""
    return output_digest(["gzip", "-dc", gz])


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--tool", default=default_tool(), help="the vavavo binary")
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--corpus", default=default_corpus())
    parser.add_argument("--input", help="a .gz file to use instead of the corpus file")
    args = parser.parse_args()
    if not os.access(args.tool, os.X_OK):
        sys.exit(f"{args.tool}: no tool binary; build the target vavavo_tool (see --help)")

    workdir = tempfile.mkdtemp(prefix="vavavo-speed-")
    try:
        if args.input:
            gz = os.path.abspath(args.input)
            raw_size, raw_sha = raw_digest(gz)
        else:
            print("making the input: the corpus' raw files, concatenated, gzip -6 ...",
                  flush=True)
            gz, raw_size, raw_sha = make_input(args.corpus, workdir)
        gz_size = os.path.getsize(gz)
        print(f"input: {raw_size / 1e6:.1f} MB raw, {gz_size / 1e6:.1f} MB compressed ({gz})")

        candidates = [
            ("vavavo -dc", [args.tool, "-dc", gz]),
            ("gzip -dc", ["gzip", "-dc", gz]),
            ("pigz -dc", ["pigz", "-dc", gz]),
            ("libdeflate-gunzip -c", ["libdeflate-gunzip", "-c", gz]),
            ("igzip -dc", ["igzip", "-dc", gz]),
        ]
        programs = []
        for name, command in candidates:
            if command[0] != args.tool and shutil.which(command[0]) is None:
                print(f"{name}: not installed, left out")
                continue
            if output_digest(command)[1] != raw_sha:
                sys.exit(f"{name}: wrong output")
            programs.append((name, command))

        runs = rounds_in_turn(programs, args.rounds)
        walls = {name: [wall for wall, _, _ in v] for name, v in runs.items()}
        cpus = {name: [cpu for _, cpu, _ in v] for name, v in runs.items()}

        tool_wall = statistics.median(walls[programs[0][0]])
        tool_cpu = statistics.median(cpus[programs[0][0]])
        print(f"\n{args.rounds} alternating rounds, medians; ratio = program's time / vavavo's "
              "(above 1: vavavo is faster)")
        print(f"{'program':<22} {'wall s':>8} {'MB/s':>8} {'ratio':>7} {'cpu s':>8} {'ratio':>7}")
        for name, _ in programs:
            wall = statistics.median(walls[name])
            cpu = statistics.median(cpus[name])
            print(f"{name:<22} {wall:8.3f} {raw_size / 1e6 / wall:8.0f} {wall / tool_wall:7.2f} "
                  f"{cpu:8.3f} {cpu / tool_cpu:7.2f}")
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()

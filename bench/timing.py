"""What the benchmark scripts share: inputs made once and their SHA-256, a program's output
checked by its SHA-256, one timed run of a program, and rounds in which the programs take
turns starting first (so that a slow spell of the shared machine falls on all of them alike).
"""
import hashlib
import os
import subprocess
import sys
import tempfile
import time

CHUNK = 1 << 20


def _digest_of(stream):
    digest = hashlib.sha256()
    size = 0
    while block := stream.read(CHUNK):
        digest.update(block)
        size += len(block)
    return size, digest.hexdigest()


def file_digest(path):
    """Size and SHA-256 of a file."""
    with open(path, "rb") as f:
        return _digest_of(f)


def repeated_file(path, size, once):
    """Size and SHA-256 of `path`; unless it exists, it is first written as the bytes `once()`
    returns, repeated until at least `size` bytes are written."""
    if not os.path.exists(path):
        data = once()
        with open(path + ".part", "wb") as out:
            written = 0
            while written < size:
                out.write(data)
                written += len(data)
        os.rename(path + ".part", path)
    return file_digest(path)


def output_digest(command):
    """Size and SHA-256 of what `command` writes to its standard output; a failing command
    ends the script."""
    with subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE) as p:
        result = _digest_of(p.stdout)
    if p.returncode != 0:
        sys.exit(f"{' '.join(command)} failed ({p.returncode})")
    return result


def timed(command, peak=False):
    """Wall seconds, CPU seconds (user + sys, every thread) and, with `peak`, the peak resident
    set in MB (else None) of one run with its output to /dev/null; a failing run ends the
    script. The peak comes from /usr/bin/time: the rusage of a child forked from this
    interpreter would count the interpreter's own pages before the exec."""
    with open(os.devnull, "wb") as sink, tempfile.NamedTemporaryFile("r") as report:
        prefix = ["/usr/bin/time", "-o", report.name, "-f", "%M"] if peak else []
        start = time.perf_counter()
        p = subprocess.Popen(prefix + command, stdin=subprocess.DEVNULL, stdout=sink)
        _, status, usage = os.wait4(p.pid, 0)
        wall = time.perf_counter() - start
        peak_mb = int(report.read().split()[-1]) / 1024 if peak else None
    if status != 0:
        sys.exit(f"{' '.join(command)} failed ({os.waitstatus_to_exitcode(status)})")
    return wall, usage.ru_utime + usage.ru_stime, peak_mb


def rounds_in_turn(programs, rounds, run=timed):
    """`run(command)` for each (name, command) of `programs`, `rounds` times, each round
    starting one program later than the one before; the results by name, in round order."""
    results = {name: [] for name, _ in programs}
    for r in range(rounds):
        shift = r % len(programs)
        for name, command in programs[shift:] + programs[:shift]:
            results[name].append(run(command))
    return results

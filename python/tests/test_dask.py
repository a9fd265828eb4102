"""Tests of vavavo.dask.read_text: gzip files as Dask bags of lines, each partition decoded
from the index where it starts. Skipped without Dask (Debian: python3-dask; the cluster test
also needs python3-distributed). The expected lines are cut from the text that was
compressed, by the rule the module keeps: a line belongs to the partition that holds its first
byte, and partitions are max(1, size // blocksize) equal ranges of the output.

Run: PYTHONPATH=<dir holding the built vavavo package> python3 -m unittest discover \
    -s python/tests -p test_dask.py
"""
import gzip
import io
import pathlib
import random
import unittest
import warnings

import vavavo
from test_vavavo import Fixtures

try:
    import dask
    import dask.bag
    from dask.utils import parse_bytes
except ImportError:
    dask = None

try:
    import distributed
except ImportError:
    distributed = None


def text_lines(count, seed, ending=b"\n"):
    """Lines of many lengths: empty ones, short ones, a few longer than the small block
    sizes below, some with non-ASCII characters."""
    rng = random.Random(seed)
    words = ["alpha", "beta", "gamma", "δέλτα", "request", "served", "error", "cache", "ms"]
    lines = []
    for i in range(count):
        kind = rng.random()
        if kind < 0.05:
            line = ""
        elif kind < 0.07:
            line = "long " + "".join(rng.choice("abcdefgh") for _ in range(rng.randint(700, 9000)))
        else:
            line = f"{i:06d} " + " ".join(rng.choice(words) for _ in range(rng.randint(1, 14)))
        lines.append(line.encode())
    return ending.join(lines) + ending


def expected_partitions(data, blocksize, newline=None, encoding="utf-8", errors="strict"):
    """The lines of each partition, from the uncompressed bytes."""
    size = len(data)
    count = 1 if blocksize is None else max(1, size // blocksize)
    cuts = [size * i // count for i in range(count + 1)]
    parts = [[] for _ in range(count)]
    start, part = 0, 0
    pieces = data.split(b"\n")
    for line in [p + b"\n" for p in pieces[:-1]] + ([pieces[-1]] if pieces[-1] else []):
        while start >= cuts[part + 1]:
            part += 1
        parts[part].append(line)
        start += len(line)
    return [list(io.StringIO(b"".join(p).decode(encoding, errors), newline=newline))
            for p in parts]


def members(data, cuts, levels):
    """gzip members of data cut at the given offsets, one per level (0: stored)."""
    bounds = [0, *cuts, len(data)]
    return b"".join(gzip.compress(data[a:b], level)
                    for a, b, level in zip(bounds, bounds[1:], levels))


@unittest.skipIf(dask is None, "needs Dask (Debian: python3-dask)")
class ReadText(Fixtures):
    def partitions(self, *args, **kwargs):
        blocks = vavavo.dask.read_text(*args, collection=False, **kwargs)
        return [list(part) for part in dask.compute(*blocks, scheduler="sync")]

    def test_partitions_hold_the_lines_that_start_in_them(self):
        text = text_lines(4000, 1)
        mixed = text_lines(300, 2, b"\r\n") + text_lines(300, 3, b"\r") + b"tail without end"
        invalid = text.replace(b"alpha", b"al\xffpha")
        # Members of every level with an empty one among them; checkpoints every 32 KiB.
        cases = [
            ("members", members(text, [100000, 100000, 250000], [1, 6, 0, 9]), text, {}),
            ("universal newlines", members(mixed, [7777], [6, 1]), mixed, {}),
            ("only \\n ends a line", members(mixed, [7777], [6, 1]), mixed,
             {"linedelimiter": "\n"}),
            ("errors= as bytes.decode takes it", gzip.compress(invalid), invalid,
             {"errors": "replace"}),
        ]
        for name, compressed, data, options in cases:
            path = self.write("lines.gz", compressed)
            size = len(data)
            for blocksize in (613, 4096, 50000, "64 KiB", size - 1, size, size + 1, None):
                with self.subTest(name, blocksize=blocksize):
                    got = self.partitions(path, blocksize, spacing=32768, **options)
                    number = parse_bytes(blocksize) if blocksize else None
                    self.assertEqual(got, expected_partitions(
                        data, number, options.get("linedelimiter"),
                        errors=options.get("errors", "strict")))

    def test_a_cut_at_a_line_start_gives_the_line_to_the_partition_after_it(self):
        data = b"".join(b"%063d\n" % i for i in range(1000))
        path = self.write("aligned.gz", gzip.compress(data))
        got = self.partitions(path, 640, spacing=4096)
        self.assertEqual(len(got), 100)
        for i, part in enumerate(got):
            self.assertEqual(part, ["%063d\n" % n for n in range(10 * i, 10 * i + 10)])

    def test_each_partition_decodes_from_its_own_checkpoint(self):
        # Once the graph is made, 2 KiB a third into the compressed data are overwritten (the
        # file's size and its first and last 64 KiB stay, so the partitions' index still
        # matches): partitions whose checkpoint lies after them still read their lines, while
        # a partition that decodes through them reads something else or fails.
        data = text_lines(30000, 4)
        compressed = bytearray(gzip.compress(data, 6))
        self.assertGreater(len(compressed), 3 * 65536)
        path = self.write("damaged.gz", bytes(compressed))
        blocks = vavavo.dask.read_text(path, 100000, spacing=32768, collection=False)
        third = len(compressed) // 3
        compressed[third:third + 2048] = random.Random(8).randbytes(2048)
        self.write("damaged.gz", bytes(compressed))
        expected = expected_partitions(data, 100000)
        results = []
        for block in blocks:
            try:
                results.append(block.compute(scheduler="sync"))
            except (vavavo.Error, UnicodeDecodeError) as e:
                results.append(e)
        self.assertEqual(len(results), len(expected))
        third = len(results) // 3
        self.assertEqual(results[-third:], expected[-third:])
        self.assertTrue(any(got != want for got, want in zip(results, expected)))

    def test_a_file_replaced_after_the_graph_was_made_is_refused(self):
        data = text_lines(2000, 9)
        path = self.write("replaced.gz", gzip.compress(data))
        bag = vavavo.dask.read_text(path, 20000, spacing=32768)
        self.write("replaced.gz", gzip.compress(data + b"one more line\n"))
        with self.assertRaises(vavavo.Error) as caught:
            bag.compute(scheduler="sync")
        self.assertEqual(caught.exception.code, vavavo.E_INDEX_MISMATCH)

    def test_several_files_a_pattern_and_empty_ones(self):
        first = text_lines(500, 5)[:-1]  # its last line has no "\n"
        second = text_lines(700, 6)
        sources = [("a.gz", gzip.compress(first), first), ("b.gz", b"", b""),
                   ("c.gz", gzip.compress(b""), b""), ("d.gz", gzip.compress(second), second)]
        folder = self.dir / "several"
        folder.mkdir()
        for name, compressed, _ in reversed(sources):
            (folder / name).write_bytes(compressed)
        expected = []
        for _, _, data in sources:
            expected += expected_partitions(data, 3000)
        paths = [str(folder / name) for name, _, _ in sources]
        for given in (paths, str(folder / "*.gz")):
            with self.subTest(given=given):
                self.assertEqual(self.partitions(given, 3000), expected)
        bag = vavavo.dask.read_text(pathlib.Path(paths[0]), include_path=True)
        self.assertEqual(bag.compute(scheduler="sync"),
                         [(line, paths[0]) for line in expected_partitions(first, None)[0]])
        self.assertEqual(self.partitions(paths[2]), [[]])

    def test_refusals(self):
        path = self.write("refusals.gz", gzip.compress(b"a\nb\n"))
        plain = self.write("plain.txt", b"not compressed\n")
        for kwargs, exception in [
                ({"urlpath": path, "blocksize": 0}, ValueError),
                ({"urlpath": path, "blocksize": True}, ValueError),
                ({"urlpath": path, "blocksize": 1.5}, ValueError),
                ({"urlpath": path, "linedelimiter": "\r\n"}, ValueError),
                ({"urlpath": path, "encoding": "no such encoding"}, LookupError),
                ({"urlpath": path, "errors": "no such handler"}, LookupError),
                ({"urlpath": str(self.dir / "nothing-*.gz")}, ValueError),
                ({"urlpath": plain}, vavavo.BadGzipFile)]:
            with self.subTest(kwargs), self.assertRaises(exception):
                vavavo.dask.read_text(**kwargs)

    @unittest.skipIf(distributed is None, "needs Dask's distributed scheduler "
                     "(Debian: python3-distributed)")
    def test_distributed_scheduler_with_two_worker_processes(self):
        data = text_lines(6000, 7)
        path = self.write("cluster.gz", members(data, [150000], [6, 1]))
        # Worker processes take each task pickled, as a cluster of machines does. (The
        # scheduler's own start-up warns of a deprecated call of its event loop library.)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1,
                                               processes=True, dashboard_address=None)
        with cluster, distributed.Client(cluster):
            bag = vavavo.dask.read_text(path, "40 kB", spacing=32768)
            self.assertEqual(bag.compute(), [line for part in expected_partitions(data, 40000)
                                             for line in part])


if __name__ == "__main__":
    unittest.main()

"""Tests of the vavavo package: sources, gzip members, zip entries, errors, the io stack,
threads and memory. Fixtures are made here with the standard library's gzip, zlib and zipfile;
the expected bytes are always the input that was compressed.

Run: PYTHONPATH=<dir holding the built vavavo package> python3 -m unittest discover -s python/tests
"""
import gc
import gzip
import io
import mmap
import os
import pathlib
import random
import shutil
import struct
import sys
import tempfile
import threading
import time
import unittest
import zipfile
import zlib

import vavavo


def sample_text(lines, seed):
    """Text lines that compress like logs: repeated words, varying numbers."""
    rng = random.Random(seed)
    words = ["alpha", "beta", "gamma", "delta", "request", "served", "error", "cache", "ms"]
    return "".join(
        f"{i:06d} " + " ".join(rng.choice(words) for _ in range(rng.randint(3, 12)))
        + f" {rng.randint(0, 99999)}\n" for i in range(lines)).encode()


def sample_binary(size, seed):
    """Bytes of mixed kinds: runs, text and noise, so that every block type turns up."""
    rng = random.Random(seed)
    parts, total = [], 0
    while total < size:
        kind = rng.randint(0, 2)
        n = rng.randint(1, 5000)
        part = (bytes([rng.randint(0, 255)]) * n if kind == 0 else
                rng.randbytes(n) if kind == 1 else sample_text(n // 40 + 1, rng.random()))
        parts.append(part)
        total += len(part)
    return b"".join(parts)[:size]


def mmap_file(path):
    with open(path, "rb") as f:
        return mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)


def deflate_raw(data, level=6):
    compressor = zlib.compressobj(level, zlib.DEFLATED, -15)
    return compressor.compress(data) + compressor.flush()


def make_zip(members, **kwargs):
    """A zip archive of (name, data, method) members written by the zipfile module."""
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", **kwargs) as archive:
        for name, data, method in members:
            archive.writestr(zipfile.ZipInfo(name), data, compress_type=method)
    return buffer.getvalue()


class Unseekable(io.RawIOBase):
    """A write-only stream that cannot seek: zipfile then writes data descriptors."""

    def __init__(self):
        self.chunks = []

    def writable(self):
        return True

    def write(self, data):
        self.chunks.append(bytes(data))
        return len(data)

    def value(self):
        return b"".join(self.chunks)


class SmallReads:
    """A reader with read() only, handing out 1 to 7 bytes at a time."""

    def __init__(self, data, seed=1):
        self.data, self.position, self.rng = data, 0, random.Random(seed)

    def read(self, size):
        n = min(size, self.rng.randint(1, 7))
        chunk = self.data[self.position:self.position + n]
        self.position += len(chunk)
        return chunk


class FailingReader(io.RawIOBase):
    """Serves `good` bytes of data, then raises the exception it was given."""

    def __init__(self, data, good, exception):
        self.data, self.good, self.exception, self.position = data, good, exception, 0

    def readable(self):
        return True

    def readinto(self, buffer):
        if self.position >= self.good:
            raise self.exception
        n = min(len(buffer), self.good - self.position)
        buffer[:n] = self.data[self.position:self.position + n]
        self.position += n
        return n


class Fixtures(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.dir = pathlib.Path(cls.tmp.name)
        cls.text = sample_text(20000, 1)
        cls.binary = sample_binary(300000, 2)
        cls.gz = gzip.compress(cls.text)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def write(self, name, data):
        path = self.dir / name
        path.write_bytes(data)
        return path


class Sources(Fixtures):
    """Every kind of source gives the data that was compressed."""

    def test_every_source_kind(self):
        path = self.write("text.gz", self.gz)
        cases = [
            ("path as str", lambda: str(path)),
            ("path as pathlib.Path", lambda: path),
            ("bytes", lambda: self.gz),
            ("bytearray", lambda: bytearray(self.gz)),
            ("memoryview of a slice", lambda: memoryview(b"xx" + self.gz)[2:]),
            ("mmap of the file", lambda: mmap_file(path)),
            ("file object with readinto", lambda: open(path, "rb")),
            ("BytesIO", lambda: io.BytesIO(self.gz)),
            ("reader with read only, 1 to 7 bytes a time", lambda: SmallReads(self.gz)),
        ]
        for name, make in cases:
            with self.subTest(name):
                source = make()
                with vavavo.open(source) as f:
                    self.assertEqual(f.read(), self.text)
                if hasattr(source, "close"):
                    source.close()

    def test_read_rest_after_partial_reads(self):
        # read() after other reads returns exactly the rest, whatever size the container
        # records up front (gzip's last four bytes, a zip entry's header).
        multi = gzip.compress(self.text[:70000]) + gzip.compress(self.text[70000:])
        archive = make_zip([("t", self.text, zipfile.ZIP_DEFLATED)])
        cases = [
            ("one member, path", lambda: self.write("one.gz", self.gz), self.text),
            ("one member, memory", lambda: self.gz, self.text),
            ("two members, memory", lambda: multi, self.text),
            ("zip entry, memory", lambda: archive, self.text),
            ("one member, reader", lambda: io.BytesIO(self.gz), self.text),
        ]
        for name, make, expected in cases:
            for first in (0, 5, 100000):
                with self.subTest(name, first=first), vavavo.open(make(), buffer_size=4096) as f:
                    head = f.read(first)
                    self.assertEqual(head + f.read(), expected)
                    self.assertEqual(f.read(), b"")

    def test_pipe(self):
        read_end, write_end = os.pipe()

        def feed():
            with os.fdopen(write_end, "wb") as pipe:
                for i in range(0, len(self.gz), 1000):
                    pipe.write(self.gz[i:i + 1000])

        writer = threading.Thread(target=feed)
        writer.start()
        with os.fdopen(read_end, "rb", buffering=0) as pipe, vavavo.open(pipe) as f:
            self.assertEqual(f.read(), self.text)
        writer.join()

    def test_socket_file(self):
        import socket
        reading, writing = socket.socketpair()

        def feed():
            with writing:
                writing.sendall(self.gz)

        writer = threading.Thread(target=feed)
        writer.start()
        with reading, reading.makefile("rb") as stream, vavavo.open(stream) as f:
            self.assertEqual(f.read(), self.text)
        writer.join()

    def test_stdin_of_a_child_process(self):
        import subprocess
        path = self.write("stdin.gz", self.gz)
        script = ("import sys, vavavo\n"
                  "sys.stdout.buffer.write(vavavo.open(sys.stdin.buffer).read())\n")
        with open(path, "rb") as stdin:
            out = subprocess.run([sys.executable, "-c", script], stdin=stdin,
                                 capture_output=True, env=dict(os.environ), check=True).stdout
        self.assertEqual(out, self.text)

    def test_memory_source_is_held_until_close(self):
        data = bytearray(self.gz)
        f = vavavo.open(data)
        self.assertEqual(f.read(10), self.text[:10])
        with self.assertRaises(BufferError):  # decoded in place: it may not move
            data.extend(b"x")
        f.close()
        data.extend(b"x")  # released by the close

    def test_source_dropped_by_caller_stays_alive(self):
        f = vavavo.open(bytes(self.gz))  # the only reference is the stream's
        gc.collect()
        self.assertEqual(f.read(), self.text)
        f.close()

    def test_formats(self):
        raw = deflate_raw(self.binary)
        cases = [
            ("gzip by signature", self.gz, {}, self.text),
            ("gzip asked for", self.gz, {"format": "gzip"}, self.text),
            ("raw deflate", raw, {"format": "deflate"}, self.binary),
            ("zip by signature", make_zip([("b", self.binary, zipfile.ZIP_DEFLATED)]), {},
             self.binary),
            ("zip asked for", make_zip([("b", self.binary, zipfile.ZIP_DEFLATED)]),
             {"format": "zip"}, self.binary),
        ]
        for name, data, options, expected in cases:
            with self.subTest(name):
                self.assertEqual(vavavo.decompress(data, **options), expected)
                with vavavo.open(data, **options) as f:
                    self.assertEqual(f.read(), expected)

    def test_unknown_format_and_source_are_refused(self):
        with self.assertRaises(ValueError):
            vavavo.open(self.gz, format="bzip2")
        with self.assertRaises(TypeError):
            vavavo.open(12345)


class GzipMembers(Fixtures):
    def test_members_concatenated_and_first_only(self):
        parts = [sample_text(n, n) for n in (1, 500, 0, 3000)]  # one member is empty
        data = b"".join(gzip.compress(p) for p in parts)
        self.assertEqual(vavavo.decompress(data), b"".join(parts))
        self.assertEqual(vavavo.decompress(data, all_members=False), parts[0])
        with vavavo.open(io.BytesIO(data)) as f:
            self.assertEqual(f.read(), b"".join(parts))

    def test_hundred_members_read_in_odd_pieces(self):
        parts = [sample_binary(random.Random(i).randint(0, 3000), i) for i in range(100)]
        path = self.write("hundred.gz", b"".join(gzip.compress(p) for p in parts))
        out = bytearray()
        with vavavo.open(path, buffer_size=1000) as f:
            sizes = iter([1, 7, 4096, 65537, 13] * 1000)
            while chunk := f.read(next(sizes)):
                out += chunk
        self.assertEqual(bytes(out), b"".join(parts))

    def test_trailing_zeros_are_padding_other_data_an_error(self):
        self.assertEqual(vavavo.decompress(self.gz + bytes(100)), self.text)
        with vavavo.open(self.gz + b"garbage") as f:
            with self.assertRaises(vavavo.Error) as caught:
                f.read()
            self.assertEqual(caught.exception.code, vavavo.E_TRAILING_DATA)


class ZipEntries(Fixtures):
    def members(self):
        return [
            ("dir/", b"", zipfile.ZIP_STORED),
            ("dir/text.txt", self.text, zipfile.ZIP_DEFLATED),
            ("stored.bin", self.binary[:5000], zipfile.ZIP_STORED),
            ("empty", b"", zipfile.ZIP_DEFLATED),
            ("naïve ünïcode.txt", b"utf-8 name", zipfile.ZIP_DEFLATED),
            ("binary", self.binary, zipfile.ZIP_DEFLATED),
        ]

    def check_entries(self, archive, members):
        listed = list(vavavo.entries(archive))
        with zipfile.ZipFile(io.BytesIO(archive)) as z:
            expected = [(i.filename, i.compress_type, i.compress_size, i.file_size, i.CRC)
                        for i in z.infolist()]
        self.assertEqual([tuple(e) for e in listed], expected)
        self.assertEqual([e.name for e in listed], [m[0] for m in members])
        for name, data, _ in members:
            with self.subTest(entry=name):
                with vavavo.open(archive, entry=name) as f:
                    self.assertEqual(f.read(), data)

    def test_entries_and_open_by_name(self):
        members = self.members()
        self.check_entries(make_zip(members), members)

    def test_archive_written_to_a_pipe_has_descriptors(self):
        # Stored entries with descriptors cannot be walked over (see the next test).
        members = [m for m in self.members() if m[2] == zipfile.ZIP_DEFLATED]
        sink = Unseekable()
        with zipfile.ZipFile(sink, "w") as archive:
            for name, data, method in members:
                info = zipfile.ZipInfo(name)
                info.compress_type = method
                with archive.open(info, "w", force_zip64=name == "binary") as w:
                    w.write(data)
        data = sink.value()
        self.assertTrue(struct.unpack_from("<H", data, 6)[0] & 0x8, "no data descriptor")
        self.check_entries(data, members)
        with vavavo.open(io.BytesIO(data), entry="binary") as f:
            self.assertEqual(f.read(), self.binary)

    def test_stored_entry_with_descriptor_is_a_clear_error(self):
        sink = Unseekable()
        with zipfile.ZipFile(sink, "w") as archive:
            with archive.open(zipfile.ZipInfo("first"), "w") as w:
                w.write(b"first")
        with self.assertRaises(vavavo.Error) as caught:
            list(vavavo.entries(sink.value()))
        self.assertEqual(caught.exception.code, vavavo.E_STORED_UNKNOWN_SIZE)

    def test_entry_by_stored_bytes_and_missing_entry(self):
        archive = make_zip(self.members())
        self.assertEqual(vavavo.decompress(archive, entry="naïve ünïcode.txt".encode()),
                         b"utf-8 name")
        with self.assertRaises(KeyError):
            vavavo.open(archive, entry="absent")
        with self.assertRaises(ValueError):
            vavavo.open(self.gz, entry="text")
        with self.assertRaises(vavavo.Error) as caught:
            list(vavavo.entries(self.gz))  # entries are a zip's
        self.assertEqual(caught.exception.code, vavavo.E_NOT_RECOGNISED)

    def test_first_entry_without_a_name(self):
        archive = make_zip([("a", b"first", zipfile.ZIP_DEFLATED), ("b", b"second", 8)])
        self.assertEqual(vavavo.decompress(archive), b"first")


class Errors(Fixtures):
    def damaged(self):
        """(name, data, code) for damaged gzip data: the read that reaches the end raises."""
        crc = bytearray(self.gz)
        crc[-8] ^= 0x01
        length = bytearray(self.gz)
        length[-4] ^= 0x01
        body = bytearray(self.gz)
        body[len(body) // 2] ^= 0xFF
        return [
            ("CRC differs", bytes(crc), vavavo.E_CRC),
            ("length differs", bytes(length), vavavo.E_LENGTH),
            ("cut short in the data", self.gz[:len(self.gz) // 2], vavavo.E_TRUNCATED),
            ("cut short in the trailer", self.gz[:-3], vavavo.E_TRUNCATED),
            ("damaged deflate data", bytes(body), None),
        ]

    def test_read_reaching_the_end_raises(self):
        for name, data, code in self.damaged():
            for source in ("memory", "file", "reader"):
                with self.subTest(name, source=source):
                    path = self.write("damaged.gz", data)
                    src = {"memory": data, "file": path, "reader": io.BytesIO(data)}[source]
                    with vavavo.open(src) as f:
                        with self.assertRaises(vavavo.Error) as caught:
                            f.read()
                    self.assertIsInstance(caught.exception, OSError)
                    self.assertEqual(str(caught.exception),
                                     vavavo._vavavo.error_string(caught.exception.code))
                    if code is not None:
                        self.assertEqual(caught.exception.code, code)
                    with self.assertRaises(vavavo.Error):
                        vavavo.decompress(data)

    def test_bytes_before_a_fault_are_delivered_and_the_fault_stays(self):
        crc = bytearray(self.gz)
        crc[-8] ^= 0x01
        f = vavavo.open(bytes(crc))
        got = bytearray()
        with self.assertRaises(vavavo.Error):
            while chunk := f.read1(777):
                got += chunk
        self.assertEqual(bytes(got), self.text)  # every byte, then the verdict
        with self.assertRaises(vavavo.Error):  # and again: the stream stays failed
            f.read()
        f.close()

    def test_open_errors(self):
        missing = self.dir / "missing.gz"
        with self.assertRaises(FileNotFoundError) as caught:
            vavavo.open(missing)
        self.assertEqual(caught.exception.filename, missing)
        with self.assertRaises(IsADirectoryError):
            vavavo.open(self.dir)
        self.assertIsNone(vavavo.Error("raised by others").code)
        with self.assertRaises(vavavo.Error) as caught:
            vavavo.open(b"plain text, not compressed")
        self.assertEqual(caught.exception.code, vavavo.E_NOT_RECOGNISED)
        with self.assertRaises(vavavo.Error):
            vavavo.open(self.write("plain.txt", b"plain text"))

    def test_zip_entry_errors(self):
        archive = bytearray(make_zip([("e", b"entry data " * 50, zipfile.ZIP_DEFLATED)]))
        encrypted = bytearray(archive)
        encrypted[6] |= 0x01  # general-purpose flag bit 0
        method = bytearray(archive)
        method[8] = 12  # compression method (bzip2)
        larger = bytearray(archive)
        struct.pack_into("<I", larger, 22, 0x7FFFFFFF)  # uncompressed size in the local header
        smaller = bytearray(archive)
        struct.pack_into("<I", smaller, 22, 3)
        for name, data, code in [("encrypted", encrypted, vavavo.E_ENCRYPTED),
                                 ("unsupported method", method, vavavo.E_METHOD),
                                 ("recorded size too large", larger, vavavo.E_LENGTH),
                                 ("recorded size too small", smaller, vavavo.E_LENGTH)]:
            with self.subTest(name):
                with self.assertRaises(vavavo.Error) as caught:
                    vavavo.decompress(bytes(data))
                self.assertEqual(caught.exception.code, code)

    def test_reader_exception_propagates(self):
        class Broken(Exception):
            pass

        for good in (0, 5, len(self.gz) // 2):
            with self.subTest(good=good):
                reader = FailingReader(self.gz, good, Broken("disk on fire"))
                with self.assertRaises(Broken):
                    with vavavo.open(reader) as f:
                        f.read()

    def test_reader_giving_more_than_asked_or_text_fails(self):
        class TooMuch:
            def read(self, size):
                return b"\x1f\x8b" * size

        with self.assertRaises(ValueError):
            vavavo.open(TooMuch()).read()
        with self.assertRaises(TypeError):
            vavavo.open(io.StringIO("text")).read()

    def test_closed_file_refuses_reads(self):
        f = vavavo.open(self.gz)
        f.close()
        self.assertTrue(f.closed)
        with self.assertRaises(ValueError):
            f.read()
        with self.assertRaises(ValueError):
            f.raw._stream.readinto(bytearray(10))

    def test_reader_calling_back_into_its_own_stream_is_refused(self):
        gz = self.gz

        class Reentrant(io.BytesIO):
            calls = 0
            raw = None

            def readinto(self, buffer):
                self.calls += 1
                if self.calls > 1:  # the stream is in a read: a second call must not start
                    return self.raw.readinto(buffer)
                return super().readinto(memoryview(buffer)[:64])

        source = Reentrant(gz)
        f = vavavo.open(source)
        source.raw = f.raw
        with self.assertRaises(RuntimeError):
            f.read()
        f.close()


class FileObject(Fixtures):
    def test_text_wrapper_lines(self):
        with vavavo.open(self.write("lines.gz", self.gz)) as f:
            lines = list(io.TextIOWrapper(f, encoding="ascii"))
        self.assertEqual(lines, self.text.decode().splitlines(keepends=True))

    def test_copyfileobj_readinto_read1(self):
        with vavavo.open(self.gz) as f:
            out = io.BytesIO()
            shutil.copyfileobj(f, out, 10000)
            self.assertEqual(out.getvalue(), self.text)
        with vavavo.open(self.gz) as f:
            buffer = bytearray(100000)
            n = f.readinto(buffer)
            self.assertEqual(bytes(buffer[:n]), self.text[:n])
            rest = f.read1()
            self.assertEqual(rest, self.text[n:n + len(rest)])
            self.assertTrue(f.readable())
            self.assertTrue(f.seekable())  # gzip given as bytes: random access

    def test_file_object_attributes(self):
        path = self.write("named.gz", self.gz)
        with vavavo.open(str(path)) as f:
            self.assertIsInstance(f, io.BufferedReader)
            self.assertIsInstance(f.raw, io.RawIOBase)
            self.assertEqual(f.name, str(path))
            self.assertEqual(f.mode, "rb")
        self.assertTrue(f.closed)


class RandomAccess(Fixtures):
    def test_seek_with_every_whence_matches_the_data(self):
        data = self.binary * 4
        members = gzip.compress(data[:500000], 1) + gzip.compress(data[500000:], 9)
        path = self.write("seek.gz", members)
        for source in (path, members):
            with vavavo.open(source, spacing=65536) as f:
                self.assertTrue(f.seekable())
                rng = random.Random(7)
                for _ in range(40):
                    whence = rng.choice((io.SEEK_SET, io.SEEK_CUR, io.SEEK_END))
                    target = rng.randrange(len(data) + 10)
                    offset = {io.SEEK_SET: target, io.SEEK_CUR: target - f.tell(),
                              io.SEEK_END: target - len(data)}[whence]
                    self.assertEqual(f.seek(offset, whence), target)
                    self.assertEqual(f.tell(), target)
                    n = rng.randrange(1, 70000)
                    self.assertEqual(f.read(n), data[target:target + n])
                    self.assertEqual(f.tell(), min(target + n, max(target, len(data))))
                with self.assertRaises(ValueError):
                    f.seek(-1)

    def test_index_round_trip_and_another_files_index(self):
        data = sample_text(60000, 9)
        path = self.write("indexed.gz", gzip.compress(data))
        index = str(self.dir / "indexed.gz.vvi")
        with vavavo.open(path, spacing=100000) as f:
            f.read(1000)
            f.build_full_index()
            self.assertEqual(f.tell(), 1000)
            f.export_index(index)
        with vavavo.open(path) as f:
            f.import_index(index)
            f.seek(len(data) - 5000)
            self.assertEqual(f.read(), data[-5000:])
        other = self.write("other.gz", gzip.compress(sample_text(60001, 9)))
        with vavavo.open(other) as f:
            with self.assertRaises(vavavo.Error) as caught:
                f.import_index(index)
            self.assertEqual(caught.exception.code, vavavo._vavavo.E_INDEX_MISMATCH)

    def test_corrupt_data_after_a_seek_still_fails(self):
        data = self.binary
        stored = bytearray(gzip.compress(data, 0))
        stored[len(stored) // 2] ^= 1
        with vavavo.open(bytes(stored)) as f:
            f.seek(len(data) // 4)
            with self.assertRaises(vavavo.Error) as caught:
                f.read()
            self.assertEqual(caught.exception.code, vavavo._vavavo.E_CRC)

    def test_pipes_and_zip_cannot_seek(self):
        with vavavo.open(io.BytesIO(self.gz)) as f:  # a file object: read as a pipe
            self.assertFalse(f.seekable())
            with self.assertRaises(io.UnsupportedOperation):
                f.seek(5)
        with vavavo.open(make_zip([("a.txt", self.text, zipfile.ZIP_DEFLATED)])) as f:
            self.assertFalse(f.seekable())


class Threads(Fixtures):
    def test_threads_each_reading_their_own_files(self):
        inputs = [sample_binary(200000 + 1000 * i, 100 + i) for i in range(6)]
        paths = [self.write(f"thread{i}.gz", gzip.compress(d)) for i, d in enumerate(inputs)]
        sources = [
            lambda i: paths[i],
            lambda i: paths[i].read_bytes(),
            lambda i: open(paths[i], "rb"),
        ]
        results, errors = {}, []

        def work(t):
            try:
                for round_ in range(12):
                    i = (t + round_) % len(inputs)
                    source = sources[(t + round_) % len(sources)](i)
                    with vavavo.open(source) as f:
                        results[(t, round_)] = (i, f.read())
                    if hasattr(source, "close"):
                        source.close()
            except BaseException as error:  # reported by the main thread
                errors.append(error)

        threads = [threading.Thread(target=work, args=(t,)) for t in range(4)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        self.assertEqual(errors, [])
        self.assertEqual(len(results), 4 * 12)
        for (t, round_), (i, data) in results.items():
            self.assertEqual(data, inputs[i], f"thread {t} round {round_}")


    def test_decoding_releases_the_gil(self):
        # With a switch interval far beyond the test's length the interpreter never takes the
        # GIL from a thread on its own: the watcher can only run while the reading thread is
        # inside a read if that read released the GIL itself.
        data = gzip.compress(self.text * 4)
        path = self.write("gil.gz", data)
        state = {"inside": False, "seen": set(), "stop": False}

        def watch():
            while not state["stop"]:
                if state["inside"]:
                    state["seen"].add(state["inside"])
                time.sleep(0.0005)

        interval = sys.getswitchinterval()
        sys.setswitchinterval(1000)
        watcher = threading.Thread(target=watch)
        try:
            watcher.start()
            for _ in range(200):  # a busy machine may wake the watcher late: try again
                for kind, source in (("memory", data), ("file", path)):
                    with vavavo.open(source) as f:
                        state["inside"] = kind
                        out = f.read()
                        state["inside"] = False
                    self.assertEqual(out, self.text * 4)
                if len(state["seen"]) == 2:
                    break
        finally:
            state["stop"] = True
            watcher.join()
            sys.setswitchinterval(interval)
        self.assertEqual(state["seen"], {"memory", "file"})


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


class Memory(Fixtures):
    @unittest.skipUnless(os.path.exists("/proc/self/statm"), "needs /proc/self/statm")
    @unittest.skipIf(os.environ.get("VAVAVO_PYTHON_SANITIZED"),
                     "resident memory is not flat under AddressSanitizer: it keeps freed "
                     "blocks in quarantine")
    def test_open_read_close_many_times_stays_flat(self):
        path = self.write("leak.gz", self.gz)
        archive = make_zip([("a", b"x" * 1000, 8), ("b", self.text[:20000], 8)])
        crc = bytearray(self.gz)
        crc[-8] ^= 1
        crc = bytes(crc)

        def cycle():
            with vavavo.open(path) as f:
                f.read(1000)  # closed early
            with vavavo.open(bytearray(self.gz)) as f:
                f.read()
            with vavavo.open(io.BytesIO(self.gz)) as f:
                f.read()
            vavavo.decompress(archive, entry="b")
            list(vavavo.entries(archive))
            try:
                vavavo.decompress(crc)
            except vavavo.Error:
                pass
            try:
                vavavo.open(FailingReader(self.gz, 100, KeyError("x"))).read()
            except KeyError:
                pass

        for _ in range(100):  # warm up: allocator pools, caches of kept blocks
            cycle()
        gc.collect()
        before = resident_bytes()
        for _ in range(1000):
            cycle()
        gc.collect()
        growth = resident_bytes() - before
        # A leaked window alone (32 KiB per stream, 7 streams a cycle) would add over 300 MiB.
        self.assertLess(growth, 8 << 20, f"resident memory grew by {growth} bytes")

    def test_sources_are_released_at_close(self):
        data = bytearray(self.gz)
        reader = io.BytesIO(self.gz)
        counts = (sys.getrefcount(data), sys.getrefcount(reader))
        for _ in range(50):
            vavavo.open(data).read()
            reader.seek(0)
            vavavo.open(reader).close()
            try:
                vavavo.open(data, format="zip")
            except vavavo.Error:
                pass
        gc.collect()
        self.assertEqual((sys.getrefcount(data), sys.getrefcount(reader)), counts)


if __name__ == "__main__":
    unittest.main()

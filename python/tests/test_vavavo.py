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
            ("path as bytes", lambda: os.fsencode(path)),
            ("memoryview of bytes", lambda: memoryview(self.gz)),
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
            ("one member, memory", lambda: memoryview(self.gz), self.text),
            ("two members, memory", lambda: memoryview(multi), self.text),
            ("zip entry, memory", lambda: memoryview(archive), self.text),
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
        f = vavavo.open(bytearray(self.gz))  # the only reference is the stream's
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
                with vavavo.open(memoryview(data), **options) as f:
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
        with vavavo.open(memoryview(self.gz + b"garbage")) as f:
            with self.assertRaises(vavavo.Error) as caught:
                f.read()
            self.assertEqual(caught.exception.code, vavavo.E_TRAILING_DATA)


def bgzf(data, piece):
    """BGZF: members of `piece` bytes whose extra field holds 'B','C' and BSIZE, then the
    28-byte empty member."""
    out = bytearray()
    for at in list(range(0, len(data), piece)) + [len(data)]:
        chunk = data[at:at + piece]
        body = deflate_raw(chunk)
        out += struct.pack("<4BIBBH2sHH", 0x1F, 0x8B, 8, 4, 0, 0, 255, 6, b"BC", 2,
                           18 + len(body) + 8 - 1)
        out += body + struct.pack("<II", zlib.crc32(chunk), len(chunk))
    return bytes(out)


class Threads(Fixtures):
    def test_bgzf_on_threads_reads_as_on_one(self):
        data = sample_text(20000, 3) + sample_binary(200000, 3)
        packed = bgzf(data, 30000)
        path = self.write("threads.gz", packed)
        for threads in (2, 3, 0):
            for source in (path, memoryview(packed), io.BytesIO(packed)):
                with vavavo.open(source, threads=threads, buffer_size=7777) as f:
                    self.assertEqual(f.read(), data)

    def test_a_damaged_member_fails_as_on_one_thread(self):
        data = sample_text(20000, 4)
        packed = bytearray(bgzf(data, 20000))
        packed[len(packed) // 2] ^= 0x40
        results = []
        for threads in (1, 2):
            with vavavo.open(memoryview(bytes(packed)), threads=threads) as f:
                got = bytearray()
                with self.assertRaises(vavavo.Error) as caught:
                    while chunk := f.read1(5000):
                        got += chunk
                results.append((bytes(got), caught.exception.code))
        self.assertEqual(results[0], results[1])

    def test_thread_count_is_checked(self):
        for bad in (-1, 257, 1.5, "2", True):
            with self.assertRaises(ValueError):
                vavavo.open(memoryview(bgzf(b"x", 10)), threads=bad)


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
        listed = list(vavavo.entries(memoryview(archive)))
        with zipfile.ZipFile(io.BytesIO(archive)) as z:
            expected = [(i.filename, i.compress_type, i.compress_size, i.file_size, i.CRC)
                        for i in z.infolist()]
        self.assertEqual([tuple(e) for e in listed], expected)
        self.assertEqual([e.name for e in listed], [m[0] for m in members])
        for name, data, _ in members:
            with self.subTest(entry=name):
                with vavavo.open(memoryview(archive), entry=name) as f:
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
            list(vavavo.entries(memoryview(sink.value())))
        self.assertEqual(caught.exception.code, vavavo.E_STORED_UNKNOWN_SIZE)

    def test_entry_by_stored_bytes_and_missing_entry(self):
        archive = make_zip(self.members())
        self.assertEqual(vavavo.decompress(archive, entry="naïve ünïcode.txt".encode()),
                         b"utf-8 name")
        with self.assertRaises(KeyError):
            vavavo.open(memoryview(archive), entry="absent")
        with self.assertRaises(ValueError):
            vavavo.open(memoryview(self.gz), entry="text")
        with self.assertRaises(vavavo.Error) as caught:
            list(vavavo.entries(memoryview(self.gz)))  # entries are a zip's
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
                    src = {"memory": memoryview(data), "file": path, "reader": io.BytesIO(data)}[source]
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
        f = vavavo.open(bytearray(crc))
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
            vavavo.open(memoryview(b"plain text, not compressed"))
        self.assertEqual(caught.exception.code, vavavo.E_NOT_RECOGNISED)
        with self.assertRaises(vavavo.Error):
            vavavo.open(self.write("plain.txt", b"plain text"))

    def test_zip_entry_errors(self):
        archive = bytearray(make_zip([("e", b"entry data " * 50, zipfile.ZIP_DEFLATED)]))
        encrypted = bytearray(archive)
        encrypted[6] |= 0x01  # general-purpose flag bit 0
        central = archive.find(b"PK\x01\x02")
        # The local header and the central directory record the same values; a value that
        # only the local header changes is a difference from the directory.
        method = bytearray(archive)
        method[8] = method[central + 10] = 12  # compression method (bzip2)
        larger = bytearray(archive)
        struct.pack_into("<I", larger, 22, 0x7FFFFFFF)  # uncompressed size
        struct.pack_into("<I", larger, central + 24, 0x7FFFFFFF)
        smaller = bytearray(archive)
        struct.pack_into("<I", smaller, 22, 3)
        struct.pack_into("<I", smaller, central + 24, 3)
        local_only = bytearray(archive)
        struct.pack_into("<I", local_only, 22, 3)
        for name, data, code in [("encrypted", encrypted, vavavo.E_ENCRYPTED),
                                 ("unsupported method", method, vavavo.E_METHOD),
                                 ("recorded size too large", larger, vavavo.E_LENGTH),
                                 ("recorded size too small", smaller, vavavo.E_LENGTH),
                                 ("local header differs from the directory", local_only,
                                  vavavo.E_DIRECTORY)]:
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
        f = vavavo.open(memoryview(self.gz))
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
        with vavavo.open(memoryview(self.gz)) as f:
            out = io.BytesIO()
            shutil.copyfileobj(f, out, 10000)
            self.assertEqual(out.getvalue(), self.text)
        with vavavo.open(memoryview(self.gz)) as f:
            buffer = bytearray(100000)
            n = f.readinto(buffer)
            self.assertEqual(bytes(buffer[:n]), self.text[:n])
            rest = f.read1()
            self.assertEqual(rest, self.text[n:n + len(rest)])
            self.assertTrue(f.readable())
            self.assertTrue(f.seekable())  # as gzip.open: forward by decoding, back by restarting

    def test_file_object_attributes(self):
        path = self.write("named.gz", self.gz)
        with vavavo.open(str(path)) as f:
            self.assertIsInstance(f, io.BufferedReader)
            self.assertIsInstance(f.raw, io.RawIOBase)
            self.assertEqual(f.name, str(path))
            self.assertEqual(f.mode, "rb")
        self.assertTrue(f.closed)


class RandomAccess(Fixtures):
    """The library's seek through the package: gzip (every member as one output), raw
    deflate and zip entries, by path, in memory and through a seekable file object."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.data = sample_binary(400000, 11) + sample_text(8000, 12)
        cut = [0, 150000, 150000, 300000, len(cls.data)]  # an empty member among them
        cls.members = b"".join(gzip.compress(cls.data[a:b], level)
                               for a, b, level in zip(cut, cut[1:], (1, 6, 9, 0)))
        cls.raw = deflate_raw(cls.data)

    def sources(self, name, compressed):
        path = self.write(name, compressed)
        return [("path", lambda: path), ("memory", lambda: bytearray(compressed)),
                ("file object", lambda: self.opened(path))]

    def opened(self, path):
        f = open(path, "rb")
        self.addCleanup(f.close)
        return f

    def test_seeks_with_every_whence_at_random_offsets(self):
        data, size = self.data, len(self.data)
        kinds = [("gzip members", "seek.gz", self.members, "auto"),
                 ("raw deflate", "seek.deflate", self.raw, "deflate")]
        for kind, name, compressed, format in kinds:
            for source_name, source_of in self.sources(name, compressed):
                with self.subTest(kind, source=source_name), \
                        vavavo.open(source_of(), format=format, spacing=32768) as f:
                    rng = random.Random(5)
                    for step in range(60):
                        if step == 30:
                            f.build_full_index()  # the position stays
                        whence = rng.choice((io.SEEK_SET, io.SEEK_CUR, io.SEEK_END))
                        target = rng.randrange(size + 2)
                        offset = {io.SEEK_SET: target, io.SEEK_CUR: target - f.tell(),
                                  io.SEEK_END: target - size}[whence]
                        self.assertEqual(f.seek(offset, whence), min(target, size))
                        self.assertEqual(f.tell(), min(target, size))
                        n = rng.choice((1, 100, 5000, 70000))
                        self.assertEqual(f.read(n), data[target:target + n], (whence, target))
                        self.assertEqual(f.tell(), min(target + n, size))
                    f.seek(0, io.SEEK_END)
                    self.assertEqual(f.read(), b"")

    def test_zip_entries_seek_through_the_library(self):
        members = [("first", self.text[:3000], zipfile.ZIP_DEFLATED),
                   ("stored", self.data, zipfile.ZIP_STORED),
                   ("deflated", self.data, zipfile.ZIP_DEFLATED),
                   ("last", self.text[:2000], zipfile.ZIP_DEFLATED)]
        archive = make_zip(members)
        size = len(self.data)
        for entry in ("stored", "deflated"):
            for source_name, source_of in self.sources("entries.zip", archive):
                opens = [("vavavo.open", lambda: vavavo.open(source_of(), entry=entry,
                                                             spacing=32768))]
                if source_name != "file object":
                    opens.append(("ZipFile.open", lambda: vavavo.ZipFile(source_of()).open(entry)))
                for how, open_entry in opens:
                    with self.subTest(entry, source=source_name, how=how), open_entry() as f:
                        # The library's own index (emulated seeks have none), and the
                        # entry's length from it.
                        f.build_full_index()
                        self.assertEqual(f.seek(0, io.SEEK_END), size)
                        rng = random.Random(7)
                        for _ in range(25):
                            target = rng.randrange(size + 2)
                            whence = rng.choice((io.SEEK_SET, io.SEEK_CUR, io.SEEK_END))
                            offset = {io.SEEK_SET: target, io.SEEK_CUR: target - f.tell(),
                                      io.SEEK_END: target - size}[whence]
                            self.assertEqual(f.seek(offset, whence), min(target, size))
                            n = rng.choice((1, 5000, 70000))
                            self.assertEqual(f.read(n), self.data[target:target + n])
                        f.seek(size - 100)
                        self.assertEqual(f.read(), self.data[-100:])

    def test_zip_entry_index_file_names_its_entry(self):
        archive = make_zip([("one", self.data, zipfile.ZIP_DEFLATED),
                            ("two", self.data[::-1], zipfile.ZIP_DEFLATED)])
        path = self.write("two.zip", archive)
        index = str(self.dir / "one.vvi")
        with vavavo.open(path, entry="one", spacing=65536) as f:
            f.build_full_index()
            f.export_index(index)
        with vavavo.open(path, entry="one") as f:
            f.import_index(index)
            f.seek(300000)
            self.assertEqual(f.read(1000), self.data[300000:301000])
        with vavavo.open(path, entry="two") as f, self.assertRaises(vavavo.Error) as caught:
            f.import_index(index)
        self.assertEqual(caught.exception.code, vavavo.E_INDEX_MISMATCH)

    def test_index_file_round_trip_and_another_files_index(self):
        index = str(self.dir / "members.vvi")
        path = self.write("members.gz", self.members)
        with vavavo.open(path, spacing=65536) as f:
            f.read(1000)
            f.build_full_index()
            self.assertEqual(f.tell(), 1000)
            self.assertEqual(f.read(10), self.data[1000:1010])
            f.export_index(index)
        for source_name, source_of in self.sources("members.gz", self.members)[:2]:
            with self.subTest(source_name), vavavo.open(source_of()) as f:
                f.import_index(index)
                for target in (len(self.data) - 5000, 7, 299999):
                    f.seek(target)
                    self.assertEqual(f.read(6000), self.data[target:target + 6000])
        other = self.write("other.gz", gzip.compress(self.data[1:]))
        damaged = self.write("damaged.vvi", pathlib.Path(index).read_bytes()[:-9])
        for index_of, path_of, code in [(index, other, vavavo.E_INDEX_MISMATCH),
                                        (damaged, path, vavavo.E_BAD_INDEX)]:
            with vavavo.open(path_of) as f, self.assertRaises(vavavo.Error) as caught:
                f.import_index(index_of)
            self.assertNotIsInstance(caught.exception, vavavo.BadGzipFile)
            self.assertEqual(caught.exception.code, code)

    def test_spacing_reaches_the_index(self):
        path = self.write("spaced.gz", self.members)
        index = str(self.dir / "spaced.vvi")
        for spacing in (32768, 100000):
            with self.subTest(spacing=spacing), vavavo.open(path, spacing=spacing) as f:
                f.build_full_index()
                f.export_index(index)
                recorded, _, _, checkpoints = struct.unpack_from(
                    "<QQQQ", pathlib.Path(index).read_bytes(), 40)  # docs/index_format.md
                self.assertEqual(recorded, spacing)
                self.assertGreaterEqual(checkpoints, len(self.data) // (2 * spacing))

    def test_corrupt_byte_after_a_checkpoint_fails_a_read_through_a_seek(self):
        data = self.data
        clean = gzip.compress(data, 0)  # stored blocks: a flipped byte decodes, wrongly
        index = str(self.dir / "stored.vvi")
        path = self.write("stored.gz", clean)
        with vavavo.open(path, spacing=65536) as f:
            f.build_full_index()
            f.export_index(index)
        bad = bytearray(clean)
        bad[len(bad) // 2] ^= 0x40  # far from the first and last 64 KiB the index identifies
        wrong_at = next(i for i, (a, b) in enumerate(zip(zlib.decompressobj(-15).decompress(
            bytes(bad[10:])), data)) if a != b)
        self.write("stored.gz", bad)
        for start in (wrong_at - 1000, wrong_at + 1):
            with self.subTest(start=start), vavavo.open(path) as f:
                f.import_index(index)  # checkpoints from the clean file, on both sides of it
                f.seek(start)
                with self.assertRaises(vavavo.BadGzipFile) as caught:
                    f.read()
                self.assertEqual(caught.exception.code, vavavo.E_CRC)

    def test_index_needs_a_seekable_source(self):
        unseekable = [("pipe", lambda: SmallReads(self.members)),
                      ("zip entry from a pipe",
                       lambda: SmallReads(make_zip([("a", self.text, zipfile.ZIP_DEFLATED)])))]
        for name, source_of in unseekable:
            with self.subTest(name), vavavo.open(source_of()) as f:
                for call in (f.build_full_index, lambda: f.export_index(str(self.dir / "x"))):
                    with self.assertRaises(io.UnsupportedOperation):
                        call()
                self.assertEqual(f.seek(10), 10)  # on by decoding, as before
        with vavavo.open(io.BytesIO(self.members)) as f:  # seeks, but has no length to record
            f.build_full_index()
            with self.assertRaises(io.UnsupportedOperation):
                f.export_index(str(self.dir / "x"))
        for spacing in (0, -1, 1.5, True):
            with self.assertRaises(ValueError):
                vavavo.open(self.members, spacing=spacing)


class Threads(Fixtures):
    def test_threads_each_reading_their_own_files(self):
        inputs = [sample_binary(200000 + 1000 * i, 100 + i) for i in range(6)]
        paths = [self.write(f"thread{i}.gz", gzip.compress(d)) for i, d in enumerate(inputs)]
        sources = [
            lambda i: paths[i],
            lambda i: memoryview(paths[i].read_bytes()),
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
                for kind, source in (("memory", memoryview(data)), ("file", path)):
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
            list(vavavo.entries(memoryview(archive)))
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


def run_isolated(test, script, *args, timeout=60):
    """Runs a script in a child interpreter, so that a hang fails the test after `timeout`
    seconds instead of stopping the suite, and a crash fails it instead of ending the run.
    The script prints OK when it got through."""
    import subprocess
    try:
        done = subprocess.run([sys.executable, "-c", script, *map(str, args)],
                              capture_output=True, timeout=timeout, env=dict(os.environ))
    except subprocess.TimeoutExpired as expired:
        test.fail(f"the child hung for {timeout} s: {(expired.stderr or b'').decode()[-2000:]}")
    test.assertEqual((done.returncode, done.stdout.strip()), (0, b"OK"),
                     done.stderr.decode()[-2000:])


def tar_of_size(size, seed):
    """A tar archive of exactly `size` bytes (a multiple of tar's 10240-byte record)."""
    import tarfile
    payload = random.Random(seed).randbytes(size - 512 - 1024 - 10240 + 1)
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w", format=tarfile.USTAR_FORMAT) as archive:
        info = tarfile.TarInfo("payload")
        info.size = len(payload)
        archive.addfile(info, io.BytesIO(payload))
    data = buffer.getvalue()
    assert len(data) == size, len(data)
    return data


class Closing(Fixtures):
    """A close reads nothing, so it cannot wait on a reader (nor on the GIL a reader needs)."""

    def test_file_object_read_to_its_exact_end_then_closed(self):
        path = self.write("exact.gz", gzip.compress(self.text))
        script = ("import sys, vavavo\n"
                  "size = int(sys.argv[2])\n"
                  "for reading in ('readinto', 'read'):\n"
                  "    with open(sys.argv[1], 'rb') as source:\n"
                  "        f = vavavo.open(source)\n"
                  "        if reading == 'readinto':\n"
                  "            assert f.readinto(bytearray(size)) == size\n"
                  "        else:\n"
                  "            assert len(f.read(size)) == size\n"
                  "        f.close()\n"
                  "    f = vavavo.open(open(sys.argv[1], 'rb'))\n"
                  "    f.readinto(bytearray(size))\n"
                  "    del f  # freed without a close\n"
                  "print('OK')\n")
        run_isolated(self, script, path, len(self.text))

    def test_tarfile_streaming_a_tar_whose_size_is_a_multiple_of_the_buffer(self):
        # tarfile reads the archive's end blocks and stops: the last BufferedReader fill ended
        # exactly at the end of the output, so the library never saw the end for itself.
        data = tar_of_size(5 * 65536, 3)
        path = self.write("multiple.tar.gz", gzip.compress(data))
        script = ("import sys, tarfile, vavavo\n"
                  "with open(sys.argv[1], 'rb') as source:\n"
                  "    f = vavavo.open(source)\n"
                  "    with tarfile.open(fileobj=f, mode='r|') as archive:\n"
                  "        names = [member.name for member in archive]\n"
                  "    f.close()\n"
                  "assert names == ['payload'], names\n"
                  "print('OK')\n")
        run_isolated(self, script, path)

    def test_named_pipe_with_small_input(self):
        path = self.dir / "fifo"
        os.mkfifo(path)
        script = ("import gzip, sys, threading, vavavo\n"
                  "data = b'small input through a named pipe\\n' * 3\n"
                  "def feed():\n"
                  "    with open(sys.argv[1], 'wb') as pipe:\n"
                  "        pipe.write(gzip.compress(data))\n"
                  "writer = threading.Thread(target=feed)\n"
                  "writer.start()\n"
                  "with vavavo.open(sys.argv[1]) as f:\n"
                  "    assert f.read() == data\n"
                  "writer.join()\n"
                  "print('OK')\n")
        try:
            run_isolated(self, script, path, timeout=60)
        finally:
            path.unlink()


    def test_signal_handlers_run_while_a_named_pipe_waits(self):
        # Waiting to open (no writer yet) and waiting to read (a writer that writes nothing):
        # the handler's exception ends the wait, as with Python's own open and read.
        path = self.dir / "quiet-fifo"
        os.mkfifo(path)
        script = ("import os, signal, sys, threading, vavavo\n"
                  "def timeout(*_):\n"
                  "    raise TimeoutError\n"
                  "signal.signal(signal.SIGALRM, timeout)\n"
                  "for writer in (False, True):\n"
                  "    if writer:\n"
                  "        threading.Thread(target=lambda: os.open(sys.argv[1], os.O_WRONLY),\n"
                  "                         daemon=True).start()\n"
                  "    signal.setitimer(signal.ITIMER_REAL, 0.2)\n"
                  "    try:\n"
                  "        vavavo.open(sys.argv[1])\n"
                  "    except TimeoutError:\n"
                  "        pass\n"
                  "print('OK')\n")
        try:
            run_isolated(self, script, path, timeout=60)
        finally:
            path.unlink()


class ReaderMemory(Fixtures):
    def test_reader_keeping_and_writing_its_buffers_cannot_reach_the_library(self):
        # The reader keeps every buffer it was given, whole and as slices, and writes into all
        # of them after the stream is gone and its memory reused by other streams.
        script = ("import gc, gzip, io, sys, vavavo\n"
                  "data = bytes(range(256)) * 4000\n"
                  "gz = gzip.compress(data)\n"
                  "kept = []\n"
                  "class Keeper(io.BytesIO):\n"
                  "    def readinto(self, buffer):\n"
                  "        view = memoryview(buffer)\n"
                  "        kept.extend([view, view[:], view[1:]])\n"
                  "        return super().readinto(buffer)\n"
                  "for _ in range(3):\n"
                  "    with vavavo.open(Keeper(gz)) as f:\n"
                  "        assert f.read() == data\n"
                  "gc.collect()\n"
                  "others = [vavavo.open(io.BytesIO(gz)) for _ in range(8)]\n"
                  "for view in kept:\n"
                  "    view[:] = b'\\xff' * len(view)\n"
                  "for f in others:\n"
                  "    assert f.read() == data\n"
                  "    f.close()\n"
                  "print('OK')\n")
        run_isolated(self, script)


class GarbageCollection(Fixtures):
    def test_reader_referring_to_its_file_object_is_collected(self):
        import weakref
        gz = self.gz

        class Cyclic(io.BytesIO):
            pass

        cases = [("binary, read in part", {}, 100), ("binary, read to the end", {}, -1),
                 ("text, read in part", {"mode": "rt", "encoding": "ascii"}, 100)]
        for name, options, read in cases:
            with self.subTest(name):
                reader = Cyclic(gz)
                reader.file = vavavo.open(reader, **options)
                reader.file.read(read)
                gone = weakref.ref(reader)
                del reader
                gc.collect()
                self.assertIsNone(gone())


class AsGzipOpens(Fixtures):
    """vavavo.open beside gzip.open on the same input: the same bytes, positions, names,
    times and exceptions."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.parts = [sample_text(3000, 7), b"", sample_binary(90000, 8)]
        members = [gzip.compress(p, mtime=1_700_000_000 + i) for i, p in enumerate(cls.parts)]
        cls.multi = cls.dir / "multi.gz"
        cls.multi.write_bytes(b"".join(members))

    def both(self, source_of, *args, **kwargs):
        """(gzip's file, vavavo's file) over two sources made alike."""
        return gzip.open(source_of(), *args, **kwargs), vavavo.open(source_of(), *args, **kwargs)

    def sources(self):
        path = self.multi
        return [("str path", lambda: str(path)), ("bytes path", lambda: os.fsencode(path)),
                ("os.PathLike", lambda: path), ("file object", lambda: self.opened(path)),
                ("BytesIO", lambda: io.BytesIO(path.read_bytes()))]

    def opened(self, path, *args):
        f = open(path, "rb", *args)
        self.addCleanup(f.close)
        return f

    def test_reads_give_the_same_bytes_and_tell(self):
        sequences = [("whole", [-1]), ("pieces", [0, 1, 7, 100, 4096, 65536, 70001, -1, 5]),
                     ("lines then rest", ["line", "line", 10, "line", -1])]
        for source_name, source_of in self.sources():
            for name, sizes in sequences:
                with self.subTest(source_name, reads=name):
                    theirs, ours = self.both(source_of)
                    with theirs, ours:
                        for size in sizes:
                            if size == "line":
                                self.assertEqual(ours.readline(), theirs.readline())
                            else:
                                self.assertEqual(ours.read(size), theirs.read(size))
                            self.assertEqual(ours.tell(), theirs.tell())

    def test_seek_as_gzip_does(self):
        moves = [(100, io.SEEK_SET), (50, io.SEEK_CUR), (10, io.SEEK_SET), (0, io.SEEK_END),
                 (-20, io.SEEK_END), (-1000, io.SEEK_CUR), (5000, io.SEEK_SET),
                 (10 ** 9, io.SEEK_SET), (-5, io.SEEK_SET)]
        for source_name, source_of in self.sources():
            with self.subTest(source_name):
                theirs, ours = self.both(source_of)
                with theirs, ours:
                    for offset, whence in moves:
                        self.assertEqual(ours.seek(offset, whence), theirs.seek(offset, whence),
                                         (offset, whence))
                        self.assertEqual(ours.read(300), theirs.read(300), (offset, whence))
                        self.assertEqual(ours.tell(), theirs.tell())
        # A source that cannot seek (a pipe): on is in reach, back is not, as with gzip.open.
        data = self.multi.read_bytes()
        theirs, ours = gzip.open(SmallReads(data)), vavavo.open(SmallReads(data))
        for f in (theirs, ours):
            self.assertTrue(f.seekable())
            self.assertEqual(f.seek(1000), 1000)
            self.assertEqual(f.read(10), b"".join(self.parts)[1000:1010])
        with self.assertRaises(AttributeError):  # SmallReads has no seek
            theirs.seek(10)
        with self.assertRaises(io.UnsupportedOperation):
            ours.seek(10)

    def test_random_seeks_as_gzip_does(self):
        size = sum(map(len, self.parts))
        rng = random.Random(3)
        moves = [(rng.choice((io.SEEK_SET, io.SEEK_CUR, io.SEEK_END)), rng.randrange(size + 9),
                  rng.choice((0, 1, 300, 70000))) for _ in range(30)]
        for source_name, source_of in self.sources():
            with self.subTest(source_name):
                theirs, ours = self.both(source_of)
                with theirs, ours:
                    for whence, target, n in moves:
                        offset = {io.SEEK_SET: target, io.SEEK_CUR: target - theirs.tell(),
                                  io.SEEK_END: target - size}[whence]
                        self.assertEqual(ours.seek(offset, whence), theirs.seek(offset, whence))
                        self.assertEqual(ours.tell(), theirs.tell())
                        self.assertEqual(ours.read(n), theirs.read(n))
                        self.assertEqual(ours.tell(), theirs.tell())

    def test_zip_entry_seeks_back_into_the_same_entry(self):
        archive = make_zip([("a", b"first", 8), ("b", self.text, 8)])
        with vavavo.open(bytearray(archive), entry="b") as f:
            f.read(70000)
            f.seek(3)
            self.assertEqual(f.read(10), self.text[3:13])

    def test_text_mode(self):
        text = "naïve\r\nline two\rthree\nend without newline".encode() + b"\xff\n"
        path = self.write("text.gz", gzip.compress(text))
        cases = [{"encoding": "utf-8", "errors": "replace"},
                 {"encoding": "latin-1"},
                 {"encoding": "utf-8", "errors": "surrogateescape", "newline": ""},
                 {"encoding": "utf-8", "errors": "ignore", "newline": "\r\n"}]
        for options in cases:
            for mode in ("rt", "tr"):
                with self.subTest(mode=mode, **options):
                    theirs, ours = self.both(lambda: path, mode, **options)
                    with theirs, ours:
                        self.assertIsInstance(ours, io.TextIOWrapper)
                        self.assertEqual(list(ours), list(theirs))
        with self.assertRaises(UnicodeDecodeError):
            vavavo.open(path, "rt", encoding="utf-8").read()

    def test_modes_and_arguments_refused_as_gzip_refuses_them(self):
        path = self.write("m.gz", self.gz)
        for mode, options in [("rbt", {}), ("rb", {"encoding": "utf-8"}),
                              ("rb", {"newline": ""}), ("rb", {"errors": "strict"})]:
            with self.subTest(mode=mode, **options):
                with self.assertRaises(ValueError):
                    gzip.open(path, mode, **options)
                with self.assertRaises(ValueError):
                    vavavo.open(path, mode, **options)
        for mode in ("w", "wb", "a", "x", "rb+", "r+"):  # writing: gzip.open's, not ours
            with self.subTest(mode=mode), self.assertRaises(ValueError):
                vavavo.open(path, mode)
        for mode in ("r", "rb", "br"):
            with vavavo.open(path, mode) as f:
                self.assertEqual(f.read(), self.text)

    def test_exceptions_are_the_ones_gzip_raises(self):
        good = gzip.compress(self.text)
        crc = bytearray(good)
        crc[-8] ^= 1
        length = bytearray(good)
        length[-4] ^= 1
        data = bytearray(good)
        data[10] = 0x07  # block type 3: reserved
        cases = [("cut short in the data", good[:len(good) // 2]),
                 ("cut short in the trailer", good[:-3]),
                 ("cut short in the header", good[:5]),
                 ("CRC differs", bytes(crc)), ("length differs", bytes(length)),
                 ("invalid deflate data", bytes(data)),
                 ("data after the last member", good + b"garbage"),
                 ("not gzip", b"plain text, not compressed")]
        for name, damaged in cases:
            with self.subTest(name):
                path = self.write("damaged.gz", damaged)
                try:
                    with gzip.open(path) as f:
                        f.read()
                    self.fail("gzip read it")
                except Exception as error:
                    expected = type(error)
                for source in (path, io.BytesIO(damaged), bytearray(damaged)):
                    with self.assertRaises(expected) as caught:
                        with vavavo.open(source) as f:
                            f.read()
                    self.assertIsInstance(caught.exception, vavavo.Error)
                with self.assertRaises(expected):
                    vavavo.decompress(damaged)

    def test_zip_faults_are_bad_zip_files(self):
        archive = bytearray(make_zip([("e", self.text, zipfile.ZIP_DEFLATED)]))
        start = struct.unpack_from("<I", archive, 18)[0]  # compressed size
        crc = bytearray(archive)
        crc[14] ^= 1
        cases = [("CRC differs", bytes(crc)),
                 ("cut short in the data", bytes(archive[:30 + 1 + start // 2]))]
        for name, damaged in cases:
            with self.subTest(name):
                with self.assertRaises(zipfile.BadZipFile):
                    vavavo.decompress(damaged)
                with self.assertRaises(vavavo.Error):
                    vavavo.decompress(damaged)
        with self.assertRaises(EOFError):  # a zip cut short is a truncation too
            vavavo.decompress(cases[1][1])

    def test_empty_input_reads_as_empty(self):
        path = self.write("empty.gz", b"")
        self.assertEqual(vavavo.decompress(b""), gzip.decompress(b""))
        with gzip.open(path) as theirs:
            expected = theirs.read()
        for source in (path, io.BytesIO(b""), bytearray()):
            with self.subTest(type(source).__name__):
                with vavavo.open(source) as ours:
                    self.assertEqual((ours.read(), ours.tell()), (expected, 0))
        with self.assertRaises(vavavo.Error):  # a zip archive or deflate data is never empty
            vavavo.decompress(b"", format="zip")

    def test_name_mtime_fileno(self):
        unnamed = ("file object named by a descriptor",
                   lambda: self.opened(os.open(self.multi, os.O_RDONLY)))
        for source_name, source_of in self.sources() + [unnamed]:
            with self.subTest(source_name):
                theirs, ours = self.both(source_of)
                with theirs, ours:
                    self.assertEqual(ours.name, theirs.name)
                    ours.read(), theirs.read()
                    self.assertEqual(ours.mtime, theirs.mtime)
                    try:
                        expected = os.fstat(theirs.fileno()).st_ino
                    except io.UnsupportedOperation:
                        with self.assertRaises(io.UnsupportedOperation):
                            ours.fileno()
                    else:
                        self.assertEqual(os.fstat(ours.fileno()).st_ino, expected)

    def test_version_is_the_headers(self):
        header = pathlib.Path(__file__).resolve().parents[2] / "include" / "vavavo_stream.h"
        if not header.exists():
            self.skipTest("not in a source tree")
        match = __import__("re").search(r'#define VAVAVO_VERSION_STRING "([^"]+)"',
                                        header.read_text())
        self.assertEqual(vavavo.__version__, match.group(1))


class ZipFileReads(Fixtures):
    def test_as_zipfile_reads(self):
        members = [("dir/", b"", zipfile.ZIP_STORED), ("a.txt", self.text, zipfile.ZIP_DEFLATED),
                   ("naïve.bin", self.binary, zipfile.ZIP_DEFLATED),
                   ("stored", self.binary[:999], zipfile.ZIP_STORED)]
        archive = make_zip(members)
        path = self.write("z.zip", archive)
        fields = ("filename", "compress_type", "compress_size", "file_size", "CRC", "date_time")
        for source in (path, str(path), os.fsencode(path), bytearray(archive)):
            with self.subTest(type(source).__name__):
                theirs = zipfile.ZipFile(path)
                with vavavo.ZipFile(source) as ours:
                    self.assertEqual(ours.namelist(), theirs.namelist())
                    self.assertEqual(
                        [[getattr(i, f) for f in fields] for i in ours.infolist()],
                        [[getattr(i, f) for f in fields] for i in theirs.infolist()])
                    for name in theirs.namelist():
                        self.assertEqual(ours.read(name), theirs.read(name))
                        with ours.open(ours.getinfo(name)) as f:
                            self.assertEqual(f.read(), theirs.read(name))
                    with self.assertRaises(KeyError):
                        ours.read("absent")
                theirs.close()

    def test_entries_are_reached_through_the_central_directory(self):
        # The second entry's local header is broken: a walk cannot pass it, the directory
        # leads straight to the third.
        archive = bytearray(make_zip([("a", self.text, zipfile.ZIP_DEFLATED),
                                      ("b", self.binary, zipfile.ZIP_DEFLATED),
                                      ("c", self.text[:500], zipfile.ZIP_STORED)]))
        archive[archive.index(b"PK\x03\x04", 4)] ^= 0xFF
        path = self.write("broken-second.zip", archive)
        for source in (path, bytearray(archive)):
            with self.subTest(type(source).__name__):
                with vavavo.ZipFile(source) as ours:
                    self.assertEqual(ours.namelist(), ["a", "b", "c"])
                    self.assertEqual(ours.read("c"), self.text[:500])
                    self.assertEqual(ours.read("a"), self.text)
                    with self.assertRaises(zipfile.BadZipFile):
                        ours.read("b")
                with vavavo.open(source, format="zip", entry="c") as f:
                    self.assertEqual(f.read(), self.text[:500])

    def test_each_entry_is_verified(self):
        archive = bytearray(make_zip([("a", self.text, zipfile.ZIP_DEFLATED)]))
        archive[14] ^= 1  # the CRC-32 in the local header and in the central directory
        archive[archive.index(b"PK\x01\x02") + 16] ^= 1
        theirs = zipfile.ZipFile(io.BytesIO(archive))
        ours = vavavo.ZipFile(archive)
        self.assertEqual(ours.namelist(), theirs.namelist())
        with self.assertRaises(zipfile.BadZipFile):
            theirs.read("a")
        with self.assertRaises(zipfile.BadZipFile):
            ours.read("a")


if __name__ == "__main__":
    unittest.main()

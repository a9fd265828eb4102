"""Fast gzip, zip and raw deflate decompression through the vavavo library.

    import vavavo
    with vavavo.open("logs.gz", "rt", encoding="utf-8") as f:   # every gzip member, verified
        for line in f:
            print(line, end="")

open() works as gzip.open does for reading: mode "rb" gives a binary file object (an
io.BufferedReader with .name, .mtime, tell(), seek(), fileno()), mode "rt" an io.TextIOWrapper
over it. Its source is a path (str, bytes or os.PathLike), a bytes-like object other than
bytes (bytearray, memoryview, mmap: decoded in place, keep it unchanged while the file is
open) or a binary file object with readinto() or read(). ZipFile reads zip archives as
zipfile.ZipFile does.

Failures raise vavavo.Error, an OSError, with the library's message; the class also tells the
kind as the standard library does: BadGzipFile (also gzip.BadGzipFile and zlib.error) for bad
gzip data, BadZipFile (also zipfile.BadZipFile) for bad zip data, TruncatedError (also
EOFError) for input that ends too early. A path that cannot be opened raises the usual
FileNotFoundError and kin. The CRC-32 and length are checked when the data ends: the read that
reaches the end of a damaged file raises. Decoding runs with the GIL released, so threads that
read different files run in parallel.
"""

import builtins
import collections
import gzip as _gzip
import io
import os
import zipfile as _zipfile
import zlib as _zlib

from . import _vavavo
from ._vavavo import Error

__version__ = _vavavo.VERSION

# The library's error codes (vavavo_stream.h), as found in Error.code.
globals().update({name: getattr(_vavavo, name) for name in dir(_vavavo) if name.startswith("E_")})


class BadGzipFile(Error, _gzip.BadGzipFile, _zlib.error):
    """Invalid gzip data: what `except gzip.BadGzipFile` (bad headers, CRC, length, trailing
    data) and `except zlib.error` (bad deflate data) catch around gzip.open's reads."""


class BadZipFile(Error, _zipfile.BadZipFile):
    """Invalid zip data, caught by `except zipfile.BadZipFile`."""


class TruncatedError(Error, EOFError):
    """The input ends before the data does, an EOFError as gzip raises it."""


class TruncatedZipFile(BadZipFile, EOFError):
    """A zip archive that ends too early."""


class UnrecognisedInput(BadGzipFile, BadZipFile):
    """Neither gzip nor zip data where the format was left to recognise."""


_vavavo.set_error_classes(BadGzipFile, BadZipFile, TruncatedError, TruncatedZipFile,
                          UnrecognisedInput)

__all__ = ["open", "decompress", "entries", "Entry", "ZipFile", "Error", "BadGzipFile",
           "BadZipFile", "TruncatedError", "TruncatedZipFile", "UnrecognisedInput",
           "DEFAULT_BUFFER_SIZE", "__version__"] + [
    name for name in dir(_vavavo) if name.startswith("E_")]


def __getattr__(name):
    # vavavo.dask needs Dask, which the rest of the package does not: it is imported on its
    # first use, so that `import vavavo` works without Dask installed.
    if name == "dask":
        import importlib
        return importlib.import_module(".dask", __name__)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


# The buffer of the BufferedReader that open() returns: reads larger than this go straight
# into the caller's buffer, smaller ones are served from it.
DEFAULT_BUFFER_SIZE = 64 * 1024

_FORMATS = {
    "auto": _vavavo.FORMAT_AUTO,
    "zip": _vavavo.FORMAT_ZIP,
    "gzip": _vavavo.FORMAT_GZIP,
    "deflate": _vavavo.FORMAT_DEFLATE,
}

_ZIP_UTF8_NAME = 0x800  # general-purpose bit 11: the name is UTF-8 (else code page 437)

Entry = collections.namedtuple(
    "Entry", ["name", "method", "compressed_size", "uncompressed_size", "crc"])
Entry.__doc__ = """A zip entry as its local header (or data descriptor) records it.

name is a str decoded as the zip module does (UTF-8 when flag bit 11 is set, else code page
437); method is the compression method (0 stored, 8 deflate); crc is the recorded CRC-32."""


def _is_path(source):
    return isinstance(source, (str, bytes, os.PathLike))


def _is_bytes_like(source):
    try:
        memoryview(source).release()
    except TypeError:
        return False
    return True


def _format_code(format):
    try:
        return _FORMATS[format]
    except (KeyError, TypeError):
        raise ValueError(f"format must be one of {', '.join(map(repr, _FORMATS))}, "
                         f"not {format!r}") from None


_THREADS_MAX = 256


def _thread_count(threads):
    """The library's thread count for open()'s threads: 1 to 256, or 0 for one per core."""
    if isinstance(threads, bool) or not isinstance(threads, int) \
            or not 0 <= threads <= _THREADS_MAX:
        raise ValueError(f"threads must be an int from 0 to {_THREADS_MAX}, not {threads!r}")
    if threads == 0:
        return min(os.cpu_count() or 1, _THREADS_MAX)
    return threads


def _open_stream(source, format, all_members, threads=1, spacing=None):
    """The C stream for a source: a path (str, bytes, os.PathLike), a bytes-like object (not
    bytes, which is a path), or a file object. spacing: the index's checkpoint spacing in
    bytes of output (None: the library's default)."""
    code = _format_code(format)
    flags = 0 if all_members else _vavavo.FIRST_MEMBER_ONLY
    if spacing is None:
        spacing = 0
    elif isinstance(spacing, bool) or not isinstance(spacing, int) or not 0 < spacing < 2**63:
        raise ValueError(f"spacing must be a positive number of bytes, not {spacing!r}")
    count = _thread_count(threads)
    if _is_path(source):
        return _vavavo.open_file(source, code, flags, count, spacing)
    if _is_bytes_like(source):
        return _vavavo.open_memory(source, code, flags, count, spacing)
    return _vavavo.open_reader(source, code, flags, count, spacing)


def _entry_name(raw, flags):
    return raw.decode("utf-8" if flags & _ZIP_UTF8_NAME else "cp437", "surrogateescape")


def _names_match(raw, flags, wanted):
    return raw == wanted if isinstance(wanted, bytes) else _entry_name(raw, flags) == wanted


def _select_entry(stream, wanted):
    """Positions the stream at the zip entry named `wanted` (str, or bytes as stored): through
    the archive's central directory where the stream has it (a path or memory), without
    walking the entries before it; else by walking the local headers (a file object, a pipe,
    an archive without its end record)."""
    listing = stream.directory()
    if listing:
        for raw, _, flags, *_ in listing:
            if _names_match(raw, flags, wanted):
                if stream.find_entry(raw):
                    return
                break
        raise KeyError(f"there is no entry named {wanted!r} in the archive")
    while True:
        info = stream.entry()
        if info is None:
            raise KeyError(f"there is no entry named {wanted!r} in the archive")
        raw, fmt, _, flags = info[:4]
        if fmt != _vavavo.FORMAT_ZIP:
            raise ValueError("entry= picks an entry of a zip archive; this is not one")
        if _names_match(raw, flags, wanted):
            return
        stream.next_entry()


def _position(stream, entry):
    if entry is not None:
        try:
            _select_entry(stream, entry)
        except BaseException:
            stream.close()
            raise
    return stream


def _display_name(source):
    """The name gzip.open gives: the path for a path, a file object's own str or bytes name,
    else ''."""
    if _is_path(source):
        return os.fspath(source)
    name = getattr(source, "name", "")
    return name if isinstance(name, (str, bytes)) else ""


def _reader_start(source):
    """Where a seekable file object source stands before the open reads its first header;
    None for other sources and for file objects that cannot seek back."""
    if _is_path(source) or _is_bytes_like(source):
        return None
    try:
        return source.tell() if source.seekable() else None
    except (AttributeError, OSError, ValueError):
        return None


class _RawReader(io.RawIOBase):
    """The raw file object under open()'s BufferedReader: one library stream, and the
    position in its decoded output."""

    def __init__(self, stream, source, start, entry, name):
        super().__init__()
        self._stream = stream
        self._source = source
        self._reader = not _is_path(source) and not _is_bytes_like(source)
        self._start = start  # a seekable file object source: where its data starts
        self._entry = entry
        self._position = 0
        info = stream.entry()
        # Over a source that can seek, the library seeks by itself: in gzip and raw deflate
        # data, and in the zip entry the object reads (offsets count that entry's bytes).
        self._indexed = stream.source_seekable() and info is not None
        self.name = name
        self.mode = "rb"

    def readable(self):
        return True

    def readinto(self, buffer):
        n = self._stream.readinto(buffer)
        self._position += n
        return n

    def readall(self):
        data = self._stream.readall()
        self._position += len(data)
        return data

    @property
    def mtime(self):
        """The MTIME of the gzip member being read (None for other formats or none read)."""
        info = None if self.closed else self._stream.entry()
        if info is None or info[1] != _vavavo.FORMAT_GZIP:
            return None
        return info[8]

    def fileno(self):
        if not self._reader and _is_path(self._source):
            fd = self._stream.fileno()
            if fd >= 0:
                return fd
        if self._reader and hasattr(self._source, "fileno"):
            return self._source.fileno()
        raise io.UnsupportedOperation("fileno: the source has no file descriptor")

    def seekable(self):
        # As gzip.open's: seeking on always works; back needs a source that can seek back.
        return not self.closed

    def _need_index(self):
        if self.closed:
            raise ValueError("I/O operation on closed file")
        if not self._indexed:
            raise io.UnsupportedOperation(
                "a random-access index needs data from a path, a bytes-like object or a "
                "seekable file object")

    def tell(self):
        if self.closed:
            raise ValueError("I/O operation on closed file")
        return self._position

    def seek(self, offset, whence=io.SEEK_SET):
        if whence == io.SEEK_SET:
            target = offset
        elif whence == io.SEEK_CUR:
            target = self._position + offset
        elif whence == io.SEEK_END:
            if self._indexed:
                target = self.output_size() + offset
            else:
                self._move_to(None)
                target = self._position + offset
        else:
            raise ValueError(f"invalid whence ({whence}, should be 0, 1 or 2)")
        return self._move_to(max(target, 0))

    def output_size(self):
        """The decoded length (of the zip entry read) over a seekable source: known once the
        index reaches the end, else the whole index is built first (one pass over the data)."""
        self._need_index()
        size = self._stream.output_size()
        if size is None:
            self._stream.build_index()
            size = self._stream.output_size()
        return size

    def _move_to(self, target):
        """The one place that moves in the output (None: to its end). Over a seekable source
        the library seeks, from the index's nearest checkpoint. Otherwise (a source that cannot
        seek, or input with nothing to seek in) as gzip.open does: forward by decoding and
        dropping, backward by starting again at the source's start (which needs a source that
        can go back)."""
        if self._indexed:
            size = self._stream.output_size() if target is not None else self.output_size()
            if target is None or size is not None and target > size:
                target = size
            self._stream.seek(target)
            # Past the end, stop at the end as gzip.open does (the library's seek decoded to
            # it, so the length is known now).
            size = self._stream.output_size()
            if size is not None and target > size:
                self._stream.seek(size)
            self._position = self._stream.tell()
            return self._position
        if target is not None and target < self._position:
            if self._reader and self._start is None:
                raise io.UnsupportedOperation("seeking back needs a source that can seek")
            if self._reader:
                self._source.seek(self._start)
            self._stream.restart()
            self._position = 0
            _position(self._stream, self._entry)
        self._position += self._stream.skip(-1 if target is None else target - self._position)
        return self._position

    def close(self):
        if not self.closed:
            try:
                self._stream.close()
            finally:
                self._source = None
                super().close()


class _File(io.BufferedReader):
    """open()'s binary file object: a BufferedReader that also has gzip's .mtime and the
    random-access index's operations (as indexed_gzip's file objects have them). These need
    data from a path, a bytes-like object or a seekable file object; on others they raise
    io.UnsupportedOperation. In a zip entry they index that entry alone."""

    @property
    def mtime(self):
        return self.raw.mtime

    def build_full_index(self):
        """Decodes the whole data once from the index's last checkpoint, completing the index
        (and verifying every member); the position stays."""
        self.raw._need_index()
        self.raw._stream.build_index()

    def export_index(self, path):
        """Writes the index to a file (build_full_index() first to write all of it). Needs a
        path or a bytes-like source (not a file object): the index records the data's length
        and its first and last bytes."""
        self._need_index_file()
        self.raw._stream.export_index(path)

    def import_index(self, path):
        """Takes the index in an index file written by export_index (or a bgzip .gzi), for a
        path or a bytes-like source; one made for another or a changed file is refused (Error
        with code E_INDEX_MISMATCH), a damaged one too (E_BAD_INDEX)."""
        self._need_index_file()
        self.raw._stream.import_index(path)

    def _need_index_file(self):
        self.raw._need_index()
        if self.raw._reader:
            raise io.UnsupportedOperation(
                "index files need a path or a bytes-like source: a file object's length "
                "cannot be told")


def open(source, mode="rb", *, encoding=None, errors=None, newline=None, format="auto",
         all_members=True, entry=None, buffer_size=DEFAULT_BUFFER_SIZE, threads=1,
         spacing=None):
    """Opens compressed data for reading, as gzip.open does.

    source: a path (str, bytes or os.PathLike, opened once, so a named pipe works), a
    bytes-like object other than bytes (bytearray, memoryview, mmap: decoded in place), or a
    binary file object with readinto() or read() (a pipe, a socket file, sys.stdin.buffer).
    mode: "rb" (or "r") gives an io.BufferedReader of the decoded bytes; "rt" an
    io.TextIOWrapper over it with encoding, errors and newline as gzip.open takes them.
    format: "auto" (gzip or zip by their signatures), "gzip", "zip" or "deflate" (raw data).
    all_members: gzip: read every member in turn (as gzip -d does); False stops after the first.
    entry: zip: the name of the entry to read (str, or bytes as stored); None the first entry.
    threads: decode a BGZF file (gzip members of at most 64 KiB that record their size) on
    this many threads, 1 to 256 (0: one per core); the default 1 starts no thread. The bytes
    and the errors are the same for every count; other input decodes on one thread.

    Unlike gzip.open, the open itself reads the first header, so input that is not gzip (nor
    zip) raises there, not at the first read. Input without a single byte reads as empty.

    spacing: bytes of output between the random-access index's checkpoints (None: 4 MiB).

    tell() counts decoded bytes (a zip entry's own); seek() takes every whence. Data from a
    path, a bytes-like object or a seekable file object seeks fast: the library keeps an index
    of checkpoints (every `spacing` bytes of output, each with the 32 KiB before it) and
    decodes from the nearest one before the offset, so a seek costs at most about `spacing`
    bytes of decoding once the index reaches that far (build_full_index() makes it all in one
    pass; export_index(path) and import_index(path) keep it in a file). SEEK_END builds the
    whole index first, to learn the length. A read that reaches a member's (or the zip
    entry's) end after a seek still checks its CRC-32 and length. A seek past the end stops at
    the end, as gzip.open's. File objects that cannot seek are emulated as gzip.open does:
    forward by decoding and dropping; backward is io.UnsupportedOperation.
    """
    if not isinstance(mode, str) or not mode or set(mode) - set("rbt") or mode.count("r") != 1 \
            or ("b" in mode and "t" in mode) or len(mode) != len(set(mode)):
        raise ValueError(f"invalid mode: {mode!r} (vavavo reads: 'r', 'rb' or 'rt')")
    text = "t" in mode
    if not text and (encoding is not None or errors is not None or newline is not None):
        raise ValueError("encoding, errors and newline are for text mode ('rt') only")
    start = _reader_start(source)
    stream = _position(_open_stream(source, format, all_members, threads, spacing), entry)
    binary = _File(_RawReader(stream, source, start, entry, _display_name(source)), buffer_size)
    if text:
        return io.TextIOWrapper(binary, io.text_encoding(encoding), errors, newline)
    return binary


def decompress(data, *, format="auto", all_members=True, entry=None):
    """Decompresses a bytes-like object (bytes too) in one call and returns the decoded
    bytes; empty input gives b"" as gzip.decompress does."""
    flags = 0 if all_members else _vavavo.FIRST_MEMBER_ONLY
    stream = _position(_vavavo.open_memory(data, _format_code(format), flags), entry)
    try:
        return stream.readall()
    finally:
        stream.close()


def _walk(source):
    """(stream, info) for each zip entry, walking the local headers; sizes and CRC recorded
    after the data (a data descriptor, as in archives written to a pipe) are learnt by
    decoding and verifying the entry."""
    stream = _open_stream(source, "zip", True)
    try:
        while True:
            info = stream.entry()
            if info is None:
                return
            known = info[7]
            if known & (_vavavo.KNOWN_SIZES | _vavavo.KNOWN_CRC) != (
                    _vavavo.KNOWN_SIZES | _vavavo.KNOWN_CRC):
                stream.skip()
                info = stream.entry()
            yield info
            if not stream.next_entry():
                return
    finally:
        stream.close()


def entries(source):
    """Yields an Entry for each entry of a zip archive, walking its local headers.

    Entries whose sizes and CRC follow their data (a data descriptor, as in archives written
    to a pipe) are decoded and verified to learn them; the others are passed over by their
    compressed size."""
    for raw, _, method, flags, compressed, uncompressed, crc, _, _ in _walk(source):
        yield Entry(_entry_name(raw, flags), method, compressed, uncompressed, crc)


def _dos_date_time(value):
    time, date = value & 0xFFFF, value >> 16
    return ((date >> 9) + 1980, (date >> 5) & 0xF, date & 0x1F,
            time >> 11, (time >> 5) & 0x3F, (time & 0x1F) * 2)


class ZipFile:
    """Reads a zip archive as zipfile.ZipFile does: namelist(), infolist(), getinfo(),
    open(name) and read(name), each entry verified (CRC-32 and sizes) as it is read.

    source: a path (str, bytes, os.PathLike) or a bytes-like object other than bytes. The
    entries are those of the archive's central directory, and open(name) goes to its entry
    through it, without walking the entries before it; an archive whose end record is not at
    its end (cut short, or followed by other data) is read by walking its local headers
    instead. Where a name occurs twice, the first entry is the one opened."""

    def __init__(self, source, mode="r"):
        if mode != "r":
            raise ValueError("vavavo.ZipFile reads archives: mode must be 'r'")
        if not _is_path(source) and not _is_bytes_like(source):
            raise TypeError("vavavo.ZipFile takes a path or a bytes-like object (not bytes)")
        self._source = source
        self.filename = os.fspath(source) if _is_path(source) else None
        self._infos = []
        stream = _open_stream(source, "zip", True)
        try:
            listing = stream.directory()
        finally:
            stream.close()
        records = listing or ((raw, method, flags, compressed, uncompressed, crc, mtime)
                              for raw, _, method, flags, compressed, uncompressed, crc, _, mtime
                              in _walk(source))
        for raw, method, flags, compressed, uncompressed, crc, mtime in records:
            info = _zipfile.ZipInfo(_entry_name(raw, flags), _dos_date_time(mtime))
            info.compress_type, info.flag_bits = method, flags
            info.compress_size, info.file_size, info.CRC = compressed, uncompressed, crc
            self._infos.append(info)

    def namelist(self):
        return [info.filename for info in self._infos]

    def infolist(self):
        return list(self._infos)

    def getinfo(self, name):
        for info in self._infos:
            if info.filename == name:
                return info
        raise KeyError(f"there is no item named {name!r} in the archive")

    def open(self, name, mode="r"):
        """A binary file object of the entry's decoded bytes (name: str or a ZipInfo)."""
        if mode != "r":
            raise ValueError("vavavo.ZipFile opens entries for reading: mode must be 'r'")
        if isinstance(name, _zipfile.ZipInfo):
            name = name.filename
        self.getinfo(name)
        return open(self._source, format="zip", entry=name)

    def read(self, name):
        with self.open(name) as f:
            return f.read()

    def close(self):
        self._source = None

    def __enter__(self):
        return self

    def __exit__(self, *exc_info):
        self.close()

"""Fast gzip, zip and raw deflate decompression through the vavavo library.

    import vavavo
    with vavavo.open("logs.gz") as f:          # every gzip member, verified
        for line in io.TextIOWrapper(f, encoding="utf-8"):
            print(line, end="")

open() returns an io.BufferedReader; its source is a path (str or os.PathLike), a bytes-like
object (decoded in place: keep it unchanged while the file is open) or a binary file object
with readinto() or read(). Failures raise vavavo.Error, an OSError, with the library's message
(a path that cannot be opened raises the usual FileNotFoundError and kin). The CRC-32 and
length are checked when the data ends: the read that reaches the end of a damaged file raises.
Decoding runs with the GIL released, so threads that read different files run in parallel.
"""

import collections
import io
import os

from . import _vavavo
from ._vavavo import Error

# The library's error codes (vavavo_stream.h), as found in Error.code.
globals().update({name: getattr(_vavavo, name) for name in dir(_vavavo) if name.startswith("E_")})

__all__ = ["open", "decompress", "entries", "Entry", "Error", "DEFAULT_BUFFER_SIZE"] + [
    name for name in dir(_vavavo) if name.startswith("E_")]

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


def _open_stream(source, format, all_members, spacing=None):
    """The C stream for a source, and the name a file object should carry (paths only)."""
    try:
        code = _FORMATS[format]
    except (KeyError, TypeError):
        raise ValueError(f"format must be one of {', '.join(map(repr, _FORMATS))}, "
                         f"not {format!r}") from None
    flags = 0 if all_members else _vavavo.FIRST_MEMBER_ONLY
    if spacing is not None and (not isinstance(spacing, int) or spacing <= 0):
        raise ValueError(f"spacing must be a positive number of bytes, not {spacing!r}")
    spacing = spacing or 0
    if isinstance(source, (str, os.PathLike)):
        return _vavavo.open_file(source, code, flags, spacing), source
    try:
        memoryview(source).release()
        bytes_like = True
    except TypeError:
        bytes_like = False
    if bytes_like:
        return _vavavo.open_memory(source, code, flags, spacing), None
    return _vavavo.open_reader(source, code, flags, spacing), getattr(source, "name", None)


def _entry_name(raw, flags):
    return raw.decode("utf-8" if flags & _ZIP_UTF8_NAME else "cp437", "surrogateescape")


def _select_entry(stream, wanted):
    """Walks the zip entries up to the one named `wanted` (str, or bytes as stored)."""
    while True:
        info = stream.entry()
        if info is None:
            raise KeyError(f"there is no entry named {wanted!r} in the archive")
        raw, fmt, _, flags = info[:4]
        if fmt != _vavavo.FORMAT_ZIP:
            raise ValueError("entry= picks an entry of a zip archive; this is not one")
        if raw == wanted if isinstance(wanted, bytes) else _entry_name(raw, flags) == wanted:
            return
        stream.next_entry()


def _open_positioned(source, format, all_members, entry, spacing=None):
    stream, name = _open_stream(source, format, all_members, spacing)
    if entry is not None:
        try:
            _select_entry(stream, entry)
        except BaseException:
            stream.close()
            raise
    return stream, name


class _RawReader(io.RawIOBase):
    """The raw file object under open()'s BufferedReader: one library stream."""

    def __init__(self, stream, name, seekable):
        super().__init__()
        self._stream = stream
        self._seekable = seekable
        if name is not None:
            self.name = name
        self.mode = "rb"

    def readable(self):
        return True

    def seekable(self):
        return self._seekable

    def _need_seekable(self):
        if self.closed:
            raise ValueError("I/O operation on closed file")
        if not self._seekable:
            raise io.UnsupportedOperation(
                "seek needs a gzip or raw deflate source given by path or as bytes")

    def seek(self, offset, whence=io.SEEK_SET):
        self._need_seekable()
        if whence == io.SEEK_SET:
            target = offset
        elif whence == io.SEEK_CUR:
            target = self._stream.tell() + offset
        elif whence == io.SEEK_END:
            size = self._stream.output_size()
            if size is None:
                self._stream.build_index()
                size = self._stream.output_size()
            target = size + offset
        else:
            raise ValueError(f"invalid whence ({whence!r}, should be 0, 1 or 2)")
        if target < 0:
            raise ValueError(f"negative seek position {target}")
        self._stream.seek(target)
        return target

    def tell(self):
        if self.closed:
            raise ValueError("I/O operation on closed file")
        return self._stream.tell()

    def readinto(self, buffer):
        return self._stream.readinto(buffer)

    def readall(self):
        return self._stream.readall()

    def close(self):
        if not self.closed:
            try:
                self._stream.close()
            finally:
                super().close()


class _Reader(io.BufferedReader):
    """open()'s file object: an io.BufferedReader with the random-access index's operations."""

    def build_full_index(self):
        """Decodes the whole data once, completing the index; the position stays."""
        self.raw._need_seekable()
        self.raw._stream.build_index()

    def export_index(self, path):
        """Writes the random-access index to an index file (build_full_index first for all)."""
        self.raw._need_seekable()
        self.raw._stream.export_index(path)

    def import_index(self, path):
        """Takes the index in an index file (or bgzip's .gzi); one of another file is refused."""
        self.raw._need_seekable()
        self.raw._stream.import_index(path)


def open(source, *, format="auto", all_members=True, entry=None,
         buffer_size=DEFAULT_BUFFER_SIZE, spacing=None):
    """Opens compressed data for reading; returns an io.BufferedReader of the decoded bytes.

    source: a path (str or os.PathLike), a bytes-like object (decoded in place), or a binary
    file object with readinto() or read() (a pipe, a socket file, sys.stdin.buffer).
    format: "auto" (gzip or zip by their signatures), "gzip", "zip" or "deflate" (raw data).
    all_members: gzip: read every member in turn (as gzip -d does); False stops after the first.
    entry: zip: the name of the entry to read (str, or bytes as stored); None the first entry.
    spacing: bytes of output between the random-access index's checkpoints (None: 4 MiB).

    gzip and raw deflate data given by path or as bytes can seek (seek with every whence, and
    tell, in output bytes; SEEK_END builds the whole index first), fast once the index covers
    the offset: build_full_index(), export_index(path) and import_index(path) manage it. A
    read after a seek is still verified against the member's CRC-32 at the member's end.
    """
    stream, name = _open_positioned(source, format, all_members, entry, spacing)
    info = stream.entry()
    seekable = (not hasattr(source, "read") and not hasattr(source, "readinto")
                and info is not None and info[1] in (_vavavo.FORMAT_GZIP, _vavavo.FORMAT_DEFLATE))
    return _Reader(_RawReader(stream, name, seekable), buffer_size)


def decompress(data, *, format="auto", all_members=True, entry=None):
    """Decompresses a bytes-like object in one call and returns the decoded bytes."""
    stream, _ = _open_positioned(data, format, all_members, entry)
    try:
        return stream.readall()
    finally:
        stream.close()


def entries(source):
    """Yields an Entry for each entry of a zip archive, walking its local headers.

    Entries whose sizes and CRC follow their data (a data descriptor, as in archives written
    to a pipe) are decoded and verified to learn them; the others are passed over by their
    compressed size."""
    stream, _ = _open_stream(source, "zip", True)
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
            raw, _, method, flags, compressed, uncompressed, crc, _ = info
            yield Entry(_entry_name(raw, flags), method, compressed, uncompressed, crc)
            if not stream.next_entry():
                return
    finally:
        stream.close()

"""Big gzip files as Dask bags of lines, split among workers through the random-access index.

    import vavavo.dask
    lines = vavavo.dask.read_text("logs/*.gz", blocksize="64 MiB")   # a dask.bag of str
    lines.filter(lambda line: "error" in line).count().compute()

Dask's own read_text cannot cut a gzip file into blocks: without an index, the only way to the
middle of the output is to decode everything before it, so one task decodes the whole file.
Here the driver decodes each file once (which also verifies every member's CRC-32 and length)
and records the library's index of checkpoints; then each partition of about `blocksize`
bytes of output decodes from the checkpoint at or before its start, on any worker.

What travels to a worker is its task's arguments only: the file's path (absolute, so every
worker must see the file under that path, as with Dask's read_text on local files), the output
range, and an index file cut down to the checkpoints that task needs (the file's header and
member records, the first checkpoint and the one where the task starts: about 32 KiB plus 16
bytes per gzip member). So a task carries the same few bytes whatever the file's length, it
pickles, and no directory needs to be shared or writable. The worker writes those bytes to a
temporary file, which the library's import takes (and checks against the data file: an index
of another or a changed file is refused), and removes it.

Lines: a line belongs to the partition that holds its first byte. A partition that starts
inside a line skips the rest of it (the previous partition has it), and a partition reads past
its end to finish its last line, so each line lands in exactly one partition and the bag holds
the file's lines in order, each with its "\n" as Dask keeps it. Partitions are cut at "\n"
bytes (with universal newlines, a line ended by a lone "\r" goes with the line after it), so
the encoding must write "\n" as that byte (UTF-8, Latin-1, ASCII and the like; not UTF-16).
"""

import bisect
import codecs
import glob
import io
import os
import struct
import tempfile
import zlib

import dask
import dask.bag
from dask.utils import parse_bytes, system_encoding

from . import open as _open

__all__ = ["read_text"]

# docs/index_format.md, version 1: the header's fields, a member record, a checkpoint record.
_HEADER = struct.Struct("<8sIIQIIIIQQQQQ")
_MEMBER_SIZE = 16
_CHECKPOINT = struct.Struct("<QQIIII")
_MAGIC = b"VAVAVOIX"
_VERSION = 1


def read_text(urlpath, blocksize=None, encoding=system_encoding, errors="strict",
              linedelimiter=None, collection=True, include_path=False, spacing=None):
    """Lines of gzip files as a dask.bag, in partitions of about `blocksize` bytes of output.

    urlpath: a local path (str or os.PathLike, a glob pattern allowed) or a list of paths.
    blocksize: bytes of decoded output per partition, an int or a string as Dask takes it
    ("64 MiB", "100MB"); a file of n bytes of output gives max(1, n // blocksize) partitions
    of equal size (as Dask spreads them). None: one partition per file.
    encoding, errors: how the bytes become str, as bytes.decode takes them.
    linedelimiter: None (universal newlines: "\\r\\n" and "\\r" end lines too and read as
    "\\n", Dask's default) or "\\n" (only "\\n" ends a line; other characters stay).
    collection: False returns the list of dask.delayed partitions instead of a bag.
    include_path: each element becomes (line, path).
    spacing: bytes of output between the index's checkpoints (None: a quarter of blocksize,
    at least 1 MiB, or the library's 4 MiB when blocksize is None). A partition decodes
    up to `spacing` bytes before its start and drops them; each checkpoint costs 32 KiB of
    the driver's memory while the graph is built.

    A decoded file without a byte gives one empty partition. Every file is decoded once in
    the driver to build its index: bad data raises there, as vavavo.open's reads raise it.
    """
    if blocksize is not None:
        if isinstance(blocksize, str):
            blocksize = parse_bytes(blocksize)
        if isinstance(blocksize, bool) or not isinstance(blocksize, int) or blocksize <= 0:
            raise ValueError(f"blocksize must be a positive number of bytes, not {blocksize!r}")
    if linedelimiter not in (None, "\n"):
        raise ValueError("vavavo.dask.read_text splits lines at '\\n': linedelimiter must be "
                         f"None or '\\n', not {linedelimiter!r}")
    codecs.lookup(encoding)  # unknown ones raise here, not on a worker
    codecs.lookup_error(errors)
    if spacing is None and blocksize is not None:
        spacing = max(blocksize // 4, 1 << 20)

    paths = _expand(urlpath)
    if not paths:
        raise ValueError("No files found", urlpath)
    blocks = []
    with tempfile.TemporaryDirectory(prefix="vavavo-dask-") as scratch:
        for path in paths:
            size, index = _file_index(path, spacing, os.path.join(scratch, "index"))
            checkpoints = None if index is None else _checkpoints(index)
            for start, stop in _ranges(size, blocksize):
                part = None if size == 0 else _index_for(checkpoints, max(start - 1, 0))
                blocks.append(dask.delayed(_read_block, pure=True)(
                    path, part, start, stop, encoding, errors, linedelimiter, include_path))
    return dask.bag.from_delayed(blocks) if collection else blocks


def _expand(urlpath):
    """Absolute paths: a pattern matches files in sorted order, as Dask's glob does; a list
    is taken as it is."""
    if isinstance(urlpath, (list, tuple)):
        return [os.path.abspath(os.fspath(p)) for p in urlpath]
    path = os.fspath(urlpath)
    if isinstance(path, str) and any(c in path for c in "*?["):
        return [os.path.abspath(p) for p in sorted(glob.glob(path))]
    return [os.path.abspath(path)]


def _file_index(path, spacing, scratch):
    """(decoded size, index file bytes) of a gzip file; the index is None when it decodes to
    nothing (there is nothing to seek in)."""
    with _open(path, format="gzip", spacing=spacing) as f:
        if not f.peek(1):  # no output (also a file without a byte, which has no index)
            return 0, None
        f.build_full_index()
        size = f.raw.output_size()
        f.export_index(scratch)
    with open(scratch, "rb") as index:
        return size, index.read()


def _ranges(size, blocksize):
    """[start, stop) ranges of output, equal to a byte, at least blocksize long (one range
    when the size is below it or blocksize is None)."""
    count = 1 if blocksize is None else max(1, size // blocksize)
    cuts = [size * i // count for i in range(count + 1)]
    return list(zip(cuts, cuts[1:]))


def _checkpoints(index):
    """An index file taken apart: (header fields, member records, the checkpoints' output
    offsets, their records, their windows)."""
    header = _HEADER.unpack_from(index, 0)
    magic, version, members, count = header[0], header[1], header[10], header[11]
    if magic != _MAGIC or version != _VERSION:
        raise ValueError(f"vavavo.dask reads index files of version {_VERSION}; the library "
                         f"wrote {magic!r} version {version}")
    records_at = _HEADER.size + _MEMBER_SIZE * members
    window_at = records_at + _CHECKPOINT.size * count  # the windows follow the records
    outputs, records, windows = [], [], []
    for at in range(records_at, records_at + _CHECKPOINT.size * count, _CHECKPOINT.size):
        record = index[at:at + _CHECKPOINT.size]
        output, _, _, _, window, _ = _CHECKPOINT.unpack(record)
        outputs.append(output)
        records.append(record)
        windows.append(index[window_at:window_at + window])
        window_at += window
    return header, index[_HEADER.size:records_at], outputs, records, windows


def _index_for(checkpoints, offset):
    """The index file cut down to what a seek to `offset` uses: the header (counts and CRC
    redone), every member record, the first checkpoint (an import takes no index without
    it) and the last one at or before `offset`, with their windows."""
    header, members, outputs, records, windows = checkpoints
    chosen = sorted({0, max(bisect.bisect_right(outputs, offset) - 1, 0)})
    body = _HEADER.pack(*header[:11], len(chosen), sum(len(windows[i]) for i in chosen))
    body += members + b"".join(records[i] for i in chosen) + b"".join(windows[i] for i in chosen)
    return body + struct.pack("<I", zlib.crc32(body))


def _read_block(path, index, start, stop, encoding, errors, linedelimiter, include_path):
    """The lines that start in [start, stop) of the file's output, decoded from the index."""
    if start >= stop:
        return []
    fd, index_path = tempfile.mkstemp(prefix="vavavo-dask-", suffix=".vvi")
    try:
        with os.fdopen(fd, "wb") as out:
            out.write(index)
        with _open(path, format="gzip") as f:
            f.import_index(index_path)
            os.unlink(index_path)
            index_path = None
            if start > 0:
                # Through the first "\n" at or after start - 1: what precedes it belongs to a
                # line that started before, in the partition before.
                f.seek(start - 1)
                f.readline()
            position = f.tell()
            data = f.read(stop - position) if position < stop else b""
            if data and not data.endswith(b"\n"):
                data += f.readline()
    finally:
        if index_path is not None:
            os.unlink(index_path)
    # A TextIOWrapper splits lines several times faster than a StringIO of the decoded text.
    lines = list(io.TextIOWrapper(io.BytesIO(data), encoding, errors, newline=linedelimiter))
    return [(line, path) for line in lines] if include_path else lines

#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets: fuzz/corpus/exports, fuzz/corpus/tables,
fuzz/corpus/differential, fuzz/corpus/stream, fuzz/corpus/parallel and fuzz/corpus/marker.

exports: small valid gzip and PKZIP files (stored, fixed and dynamic blocks, blocks of every
kind in one stream, data descriptors with and without signature, each gzip header flag),
each behind the control bytes that exports_fuzz.cc reads first (mode, read sizes).
tables: code length sets as the decoder's callers build them (the fixed codes, Huffman codes
of skewed frequencies, incomplete and single codes), each followed by bits to decode.
differential: data for zlib to compress (each encoder setting, flush and container kind, data
repeated to cross the window's end, prose-like text that the fast loop's flat form decodes)
and raw deflate streams for zlib and the library to decode
(zlib's own, and crafted ones: a match into the zeros before the first byte, a dynamic block
whose code lengths start with a repeat), each behind the control bytes that
differential_fuzz.cc reads first.

stream: gzip files of one, two and six members (one empty, one named), trailing zeros and
trailing data, zip archives mixing a directory, stored and deflated entries, data descriptors
with and without signature, zip64 sizes, an encrypted entry, another method, a stored entry
with a descriptor, an empty archive, an entry whose recorded compressed size ends inside its
stored data (which holds another local header and a directory), a descriptor with 8-byte sizes
and no zip64 field, hostile zip64 sizes and sizes of all ones, and raw deflate data, each behind the control bytes that
stream_fuzz.cc reads first.

parallel: BGZF files of many small members (good, damaged in a member, with a member without
the BC subfield inside, with trailing data, cut short) and plain gzip members one after the
other (good, damaged, one whose stored data is a gzip file); raw deflate of a few hundred KiB of
text for the from-scratch engine (level 6, flushed often, damaged in the middle) with small
chunks; gzip files of the same text for the indexed mode (small checkpoint spacing, a seek to
0 or into the middle, damaged); each behind the control bytes that parallel_fuzz.cc reads
first.

marker: raw deflate streams (levels 1, 6 and 9, fixed codes only, stored, flushed in the
middle so that a block starts at a known byte) with the start bit at the stream's start or at
the flush, and a small or a large capacity, behind the three control bytes that
marker_fuzz.cc reads first.

Files named regression_* are inputs that once made a target fail; they are kept, and so are
the entries that fuzz/run-long.sh merged in (named by their SHA-1).
zlib serves only as the encoder. Output is deterministic; run from anywhere:
    python3 fuzz/make_corpus.py
"""
import heapq
import os
import random
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))


def text(size, seed):
    rnd = random.Random(seed)
    words = [b"alpha", b"beta", b"gamma", b"delta", b"window", b"block", b"the", b"of", b"a"]
    out = bytearray()
    while len(out) < size:
        out += rnd.choice(words) + (b"\n" if rnd.random() < 0.1 else b" ")
    return bytes(out[:size])


def prose(size, seed, vocabulary):
    """Prose-like text: random words, three in four from a skewed distribution. Deflated at
    level 6, its literals take 30% to 47% of the literal/length code, which makes the fast
    loop take its flat form."""
    rnd = random.Random(seed)
    letters = b"abcdefghijklmnopqrstuvwxyz"
    words = [bytes(rnd.choice(letters) for _ in range(rnd.randint(2, 9))) for _ in range(vocabulary)]
    out = bytearray()
    while len(out) < size:
        if rnd.random() < 0.75:
            u = rnd.random()
            word = words[int(u * u * len(words))]
        else:
            word = rnd.choice(words)
        out += word + rnd.choice([b" ", b" ", b" ", b" ", b" ", b" ", b", ", b". ", b"\n"])
    return bytes(out[:size])


def raw_deflate(data, level=6, strategy=zlib.Z_DEFAULT_STRATEGY):
    c = zlib.compressobj(level, zlib.DEFLATED, -15, 8, strategy)
    return c.compress(data) + c.flush()


def stored_block(data, final):
    return bytes([1 if final else 0]) + struct.pack("<HH", len(data), len(data) ^ 0xFFFF) + data


def mixed_blocks(data):
    """A non-final stored block, then zlib's stream: fixed and dynamic blocks separated by
    the empty stored block of a sync flush."""
    head, rest = data[:100], data[100:]
    c = zlib.compressobj(6, zlib.DEFLATED, -15, 8, zlib.Z_FIXED)
    fixed_part = c.compress(rest[:200]) + c.flush(zlib.Z_SYNC_FLUSH)
    # The rest as dynamic blocks: a second stream would restart BFINAL handling, so keep one
    # encoder per part and join them through non-final flushes.
    d = zlib.compressobj(9, zlib.DEFLATED, -15, 8, zlib.Z_DEFAULT_STRATEGY)
    dynamic_part = d.compress(rest[200:]) + d.flush()
    return stored_block(head, False) + fixed_part + dynamic_part


def gzip_member(deflated, original, flags=0, extra=b"", name=b"", comment=b""):
    out = bytearray(b"\x1f\x8b\x08" + bytes([flags]) + struct.pack("<I", 0) + b"\x00\x03")
    if flags & 0x04:
        out += struct.pack("<H", len(extra)) + extra
    if flags & 0x08:
        out += name + b"\x00"
    if flags & 0x10:
        out += comment + b"\x00"
    if flags & 0x02:
        out += struct.pack("<H", zlib.crc32(bytes(out)) & 0xFFFF)
    out += deflated + struct.pack("<II", zlib.crc32(original), len(original) & 0xFFFFFFFF)
    return bytes(out)


def zip_entry(deflated, original, descriptor=False, signature=True, name=b"entry.txt",
              extra=b""):
    crc = zlib.crc32(original)
    flags = 0x08 if descriptor else 0
    fields = (0, 0, 0) if descriptor else (crc, len(deflated), len(original))
    out = bytearray(b"PK\x03\x04")
    out += struct.pack("<HHHHHIIIHH", 20, flags, 8, 0, 0x21, *fields, len(name), len(extra))
    out += name + extra + deflated
    if descriptor:
        if signature:
            out += b"PK\x07\x08"
        out += struct.pack("<III", crc, len(deflated), len(original))
    out += b"PK\x01\x02"
    return bytes(out)


def exports_seeds():
    small = text(600, 1)
    big = text(40000, 2)
    files = {
        "gzip_stored": gzip_member(raw_deflate(small, 0), small),
        "gzip_fixed": gzip_member(raw_deflate(small, 6, zlib.Z_FIXED), small),
        "gzip_dynamic": gzip_member(raw_deflate(big, 9), big),
        "gzip_mixed_blocks": gzip_member(mixed_blocks(big[:3000]), big[:3000]),
        "gzip_empty": gzip_member(raw_deflate(b""), b""),
        "gzip_ftext": gzip_member(raw_deflate(small), small, flags=0x01),
        "gzip_fhcrc": gzip_member(raw_deflate(small), small, flags=0x02),
        "gzip_fextra": gzip_member(raw_deflate(small), small, flags=0x04, extra=b"AB\x02\x00xy"),
        "gzip_fname": gzip_member(raw_deflate(small), small, flags=0x08, name=b"small.txt"),
        "gzip_fcomment": gzip_member(raw_deflate(small), small, flags=0x10, comment=b"note"),
        "gzip_all_flags": gzip_member(raw_deflate(small), small, flags=0x1F, extra=b"Z\x00",
                                      name=b"n", comment=b"c"),
        "zip_fixed": zip_entry(raw_deflate(small, 6, zlib.Z_FIXED), small),
        "zip_dynamic": zip_entry(raw_deflate(big, 9), big),
        "zip_stored_blocks": zip_entry(raw_deflate(small, 0), small),
        "zip_mixed_blocks": zip_entry(mixed_blocks(big[:3000]), big[:3000]),
        "zip_descriptor_signed": zip_entry(raw_deflate(small), small, descriptor=True),
        "zip_descriptor_unsigned": zip_entry(raw_deflate(small), small, descriptor=True,
                                             signature=False),
        "zip_extra_field": zip_entry(raw_deflate(small), small, extra=b"UT\x05\x00\x01abcd"),
    }
    # Control bytes: (mode, allocation to fail, read size codes); see exports_fuzz.cc.
    plans = {
        "whole": (0x00, 0, [255]),
        "pieces": (0x08, 0, [0, 1, 130, 254, 7]),
        "no_memory": (0x10, 3, [140]),
    }
    for name, content in files.items():
        for plan_name, (mode, fail_at, sizes) in plans.items():
            fmt = 1 if name.startswith("zip") else 2
            if plan_name == "pieces":
                fmt = 0
            control = bytes([mode | fmt, (fail_at << 3) | (len(sizes) - 1)]) + bytes(sizes)
            yield f"{name}_{plan_name}", control + content


def huffman_lengths(freqs, limit=15):
    """Code lengths of a Huffman code of the nonzero frequencies, at most limit bits."""
    freqs = list(freqs)
    while True:
        heap = [(f, i, None) for i, f in enumerate(freqs) if f > 0]
        lengths = [0] * len(freqs)
        if len(heap) == 1:
            lengths[heap[0][1]] = 1
            return lengths
        heapq.heapify(heap)
        tick = len(freqs)
        parents = {}
        while len(heap) > 1:
            a = heapq.heappop(heap)
            b = heapq.heappop(heap)
            parents[a[1]] = tick
            parents[b[1]] = tick
            heapq.heappush(heap, (a[0] + b[0], tick, None))
            tick += 1
        for i, f in enumerate(freqs):
            if f > 0:
                n, depth = i, 0
                while n in parents:
                    n = parents[n]
                    depth += 1
                lengths[i] = depth
        if max(lengths) <= limit:
            return lengths
        freqs = [(f + 1) // 2 if f > 0 else 0 for f in freqs]


def tables_seed(kind, lookup, lengths, bits):
    return bytes([kind, lookup - 1]) + struct.pack(">H", len(lengths) - 1) + bytes(lengths) + bits


def tables_seeds():
    rnd = random.Random(7)
    bits = bytes(rnd.randrange(256) for _ in range(64))
    fixed_lit = [8] * 144 + [9] * 112 + [7] * 24 + [8] * 8
    yield "fixed_literal_length", tables_seed(1, 7, fixed_lit, bits)
    yield "fixed_distance", tables_seed(2, 5, [5] * 30, bits)
    for n, (kind, count, lookup) in enumerate([(0, 19, 7), (1, 286, 9), (2, 30, 6), (1, 260, 9),
                                               (2, 12, 6)]):
        freqs = [int(rnd.paretovariate(0.8)) if rnd.random() < 0.8 else 0 for _ in range(count)]
        if kind == 1:
            freqs[256] = max(freqs[256], 1)
        yield f"huffman_{n}", tables_seed(kind, lookup, huffman_lengths(freqs), bits)
    # Deep codes, to open subtables below the root: Fibonacci-like frequencies.
    fib = [1, 1]
    while len(fib) < 30:
        fib.append(fib[-1] + fib[-2])
    yield "deep_distance", tables_seed(2, 6, huffman_lengths(fib), bits)
    yield "deep_literal_length", tables_seed(1, 9, huffman_lengths(fib + [1] * 250), bits)
    yield "single_code", tables_seed(2, 6, [1] + [0] * 29, bits)
    yield "incomplete", tables_seed(0, 7, [2, 3, 3, 4] + [0] * 15, bits)
    yield "no_codes", tables_seed(1, 9, [0] * 257, bits)


class BitWriter:
    """Deflate bits, least significant first; Huffman codes go most significant bit first."""

    def __init__(self):
        self.out = bytearray()
        self.acc = 0
        self.n = 0

    def bits(self, value, count):
        for k in range(count):
            self.acc |= ((value >> k) & 1) << self.n
            self.n += 1
            if self.n == 8:
                self.out.append(self.acc)
                self.acc = 0
                self.n = 0

    def code(self, code, length):
        for k in range(length - 1, -1, -1):
            self.bits((code >> k) & 1, 1)

    def done(self):
        if self.n:
            self.out.append(self.acc)
        return bytes(self.out)


def repeat_first_block():
    """A dynamic block whose first code length is a repeat (symbol 16): it repeats length 0
    here, zlib rejects it. Literal 3 and the end code get 1-bit codes."""
    w = BitWriter()
    w.bits(1, 1)
    w.bits(2, 2)
    w.bits(0, 5)   # HLIT: 257
    w.bits(0, 5)   # HDIST: 1
    w.bits(14, 4)  # HCLEN: 18 lengths, up to symbol 1
    order = [16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15]
    cl = {0: 2, 1: 2, 16: 2, 18: 2}  # codes 00, 01, 10, 11 in symbol order
    for sym in order[:18]:
        w.bits(cl.get(sym, 0), 3)
    code = {0: 0, 1: 1, 16: 2, 18: 3}
    w.code(code[16], 2); w.bits(0, 2)      # symbols 0..2: length 0
    w.code(code[1], 2)                     # symbol 3: length 1
    w.code(code[18], 2); w.bits(127, 7)    # 4..141
    w.code(code[18], 2); w.bits(103, 7)    # 142..255
    w.code(code[1], 2)                     # 256: length 1
    w.code(code[0], 2)                     # the one distance code: none
    for _ in range(9):
        w.code(0, 1)                       # literal 3
    w.code(1, 1)                           # end of block
    return w.done()


def differential_seeds():
    small = text(600, 3)
    rnd = random.Random(11)
    noise = bytes(rnd.randrange(256) for _ in range(700))
    # Kind (a): (mode, read size codes, encoder settings p0..p3, data); see the target.
    data_cases = {
        "gzip_default": (0x00, [255], (6, 6 + 7 * 7, 0, 0), small),
        "gzip_stored": (0x20, [1, 7, 254], (0, 6, 0, 0), noise),
        "gzip_fixed_repeated": (0x10, [130, 0, 33], (46, 6 + 7 * 8, 0, 0x47), small),
        "gzip_huffman_only": (0x02, [255, 3], (29, 2, 0, 3), noise),
        "gzip_rle_window_wrap": (0x00, [253, 254], (38, 6, 0, 0x7F), small),
        "gzip_filtered_sync_segments": (0x00, [201, 5], (15, 6 + 7 * 4, 0x1 | 0x0C, 0x10), small),
        "zip_full_flush_params": (0x04, [254, 1], (9, 3 + 7 * 2, 0x2 | 0x1C | 0x20, 0x20), small),
        "zip_descriptor_signed_partial": (0x08 | 0x10, [129, 255], (5, 6, 0x3 | 0x10, 0x08), small),
        "zip_descriptor_unsigned_block": (0x0C | 0x02, [17, 254, 0], (1, 0, 0x3 | 0x08 | 0x20, 0x4A), noise),
        "zip_small_window": (0x04 | 0x02, [255], (7, 0, 0, 0x3F), small),
        "gzip_empty": (0x00, [0, 255], (6, 6, 0, 0), b""),
        "gzip_prose": (0x00, [255, 254], (6, 6 + 7 * 7, 0, 0), prose(4000, 5, 40)),
    }
    for name, (mode, sizes, settings, data) in data_cases.items():
        yield f"data_{name}", bytes([mode, len(sizes) - 1]) + bytes(sizes) + bytes(settings) + data
    # Kind (b): raw deflate data.
    big = text(20000, 4)
    raw_cases = {
        "fixed": raw_deflate(small, 6, zlib.Z_FIXED),
        "dynamic": raw_deflate(big, 9),
        "stored": raw_deflate(noise, 0),
        "mixed_blocks": mixed_blocks(big[:3000]),
        "huffman_only": raw_deflate(noise, 6, zlib.Z_HUFFMAN_ONLY),
        "prose": raw_deflate(prose(8000, 5, 80), 6),
        "empty": raw_deflate(b""),
        # Fixed block: a match of 31 at distance 1 before any byte was written (zeros).
        "match_into_zeros": bytes([0x23, 0x00, 0x00]),
        "repeat_first": repeat_first_block(),
    }
    plans = {"whole": (0x01, [255]), "pieces": (0x03 | 0x10, [0, 1, 131, 254, 7])}
    for name, raw in raw_cases.items():
        for plan_name, (mode, sizes) in plans.items():
            yield f"raw_{name}_{plan_name}", bytes([mode, len(sizes) - 1]) + bytes(sizes) + raw


def zip_archive(entries):
    """A zip of several entries with its central directory. Each entry: (name, data, method,
    descriptor, zip64, flags) with descriptor None, "signed" or "unsigned"."""
    out = bytearray()
    central = bytearray()
    for name, data, method, descriptor, zip64, extra_flags in entries:
        packed = raw_deflate(data, 6) if method == 8 else data
        crc = zlib.crc32(data)
        flags = extra_flags | (0x08 if descriptor else 0)
        offset = len(out)
        extra = b""
        if zip64:
            extra = struct.pack("<HHQQ", 1, 16, 0 if descriptor else len(data),
                                0 if descriptor else len(packed))
        sizes = (0xFFFFFFFF, 0xFFFFFFFF) if zip64 else (len(packed), len(data))
        fields = (0, 0, 0) if descriptor and not zip64 else (0 if descriptor else crc, *sizes)
        out += b"PK\x03\x04" + struct.pack("<HHHHHIIIHH", 45 if zip64 else 20, flags, method,
                                            0, 0x21, *fields, len(name), len(extra))
        out += name + extra + packed
        if descriptor == "signed":
            out += b"PK\x07\x08"
        if descriptor:
            size_format = "<IQQ" if zip64 else "<III"
            out += struct.pack(size_format, crc, len(packed), len(data))
        central += b"PK\x01\x02" + struct.pack("<HHHHHHIIIHHHHHII", 20, 20, flags, method, 0,
                                                0x21, crc, len(packed), len(data), len(name),
                                                0, 0, 0, 0, 0, offset) + name
    end = b"PK\x05\x06" + struct.pack("<HHHHIIH", 0, 0, len(entries), len(entries),
                                       len(central), len(out), 0)
    return bytes(out + central + end)


def zip_forged_size():
    """The first entry records 5 compressed bytes: the header of the stored block that really
    holds its data, which is a local header of another file, its content and a forged
    central directory; the archive's own directory lists the first entry alone."""
    hidden = b"hidden\n"
    local = lambda name, method, crc, csize, usize, flags=0: (
        b"PK\x03\x04" + struct.pack("<HHHHHIIIHH", 20, flags, method, 0, 0, crc, csize, usize,
                                     len(name), 0) + name)
    central = lambda name, method, crc, csize, usize, offset: (
        b"PK\x01\x02" + struct.pack("<HHHHHHIIIHHHHHII", 20, 20, 0, method, 0, 0, crc, csize,
                                     usize, len(name), 0, 0, 0, 0, 0, offset) + name)
    end = lambda count, size, offset: b"PK\x05\x06" + struct.pack("<HHHHIIH", 0, 0, count,
                                                                    count, size, offset, 0)
    hidden_at = 30 + len(b"first.txt") + 5
    hidden_entry = local(b"hidden.txt", 0, zlib.crc32(hidden), 7, 7) + hidden
    forged = (central(b"first.txt", 8, 0, 5, 0, 0) +
              central(b"hidden.txt", 0, zlib.crc32(hidden), 7, 7, hidden_at))
    inner = hidden_entry + forged + end(2, len(forged), hidden_at + len(hidden_entry))
    block = b"\x01" + struct.pack("<HH", len(inner), 0xFFFF ^ len(inner)) + inner
    crc = zlib.crc32(inner)
    entry = local(b"first.txt", 8, crc, 5, len(inner)) + block
    own = central(b"first.txt", 8, crc, 5, len(inner), 0)
    return entry + own + end(1, len(own), len(entry))


def zip_descriptor_wide_sizes(data):
    """A deflated entry whose descriptor has 8-byte sizes without a zip64 extra field, as some
    writers make entries of 4 GiB or more; then a second entry."""
    packed = raw_deflate(data, 6)
    crc = zlib.crc32(data)
    out = b"PK\x03\x04" + struct.pack("<HHHHHIIIHH", 20, 0x08, 8, 0, 0, 0, 0, 0, 5, 0) + b"a.txt"
    out += packed + b"PK\x07\x08" + struct.pack("<IQQ", crc, len(packed), len(data))
    small = data[:100]
    packed_b = raw_deflate(small, 6)
    second_local = (b"PK\x03\x04" + struct.pack("<HHHHHIIIHH", 20, 0, 8, 0, 0, zlib.crc32(small),
                                                   len(packed_b), len(small), 5, 0) +
                    b"b.txt" + packed_b)
    central = b""
    for name, flags, crc_, csize, usize, offset in (
            (b"a.txt", 0x08, crc, len(packed), len(data), 0),
            (b"b.txt", 0, zlib.crc32(small), len(packed_b), len(small), len(out))):
        central += (b"PK\x01\x02" + struct.pack("<HHHHHHIIIHHHHHII", 20, 20, flags, 8, 0, 0,
                                                   crc_, csize, usize, 5, 0, 0, 0, 0, 0, offset) +
                    name)
    end = b"PK\x05\x06" + struct.pack("<HHHHIIH", 0, 0, 2, 2, len(central),
                                        len(out) + len(second_local), 0)
    return out + second_local + central + end


def zip_hostile_sizes(data):
    """zip64 sizes near 2^63 for an entry of another method, and sizes of 0xFFFFFFFF with no
    zip64 field for a stored one; no directory."""
    extra = struct.pack("<HHQQ", 1, 16, 0x7FFFFFFFFFFFFFFF, 0x7FFFFFFFFFFFFFF0)
    out = b"PK\x03\x04" + struct.pack("<HHHHHIIIHH", 45, 0, 12, 0, 0, 0, 0xFFFFFFFF,
                                         0xFFFFFFFF, 4, len(extra)) + b"huge" + extra + data
    out += b"PK\x03\x04" + struct.pack("<HHHHHIIIHH", 20, 0, 0, 0, 0, 0, 0xFFFFFFFF,
                                          0xFFFFFFFF, 4, 0) + b"ones" + data
    return out + b"PK\x01\x02"


def stream_seeds():
    small = text(700, 5)
    other = text(1500, 6)
    rnd = random.Random(13)
    noise = bytes(rnd.randrange(256) for _ in range(300))
    member = lambda data, **kw: gzip_member(raw_deflate(data), data, **kw)
    contents = {
        "gzip_one": member(small),
        "gzip_two": member(small) + member(other, flags=0x08, name=b"second.txt"),
        "gzip_many_with_empty": b"".join(member(small[:i * 50]) for i in range(6)),
        "gzip_trailing_zeros": member(small) + bytes(16),
        "gzip_trailing_garbage": member(small) + b"not a member",
        "gzip_stored_member": gzip_member(raw_deflate(noise, 0), noise),
        "zip_mixed": zip_archive([
            (b"dir/", b"", 0, None, False, 0),
            (b"stored.bin", noise, 0, None, False, 0),
            (b"deflated.txt", small, 8, None, False, 0x800),
            (b"signed.txt", other, 8, "signed", False, 0),
            (b"unsigned.txt", small, 8, "unsigned", False, 0),
        ]),
        "zip_zip64": zip_archive([
            (b"z64.txt", small, 8, None, True, 0),
            (b"z64_descriptor.txt", other, 8, "signed", True, 0),
        ]),
        "zip_faults": zip_archive([
            (b"encrypted", small, 8, None, False, 0x01),
            (b"method12", small, 12, None, False, 0),
            (b"stored_descriptor", noise, 0, "signed", False, 0),
            (b"fine.txt", other, 8, None, False, 0),
        ]),
        "zip_empty": zip_archive([]),
        "zip_forged_size": zip_forged_size(),
        "zip_descriptor_wide_sizes": zip_descriptor_wide_sizes(other),
        "zip_hostile_sizes": zip_hostile_sizes(small),
        "deflate_raw": raw_deflate(other, 9),
    }
    # Control bytes: (byte 0 options, byte 1, byte 2, byte 3, read size codes); see the target.
    plans = {
        "whole": (0x00, 0x00, 0, 0x80, [255]),
        "pieces": (0x08, 0x08 | 0x40, 40, 0x80, [1, 0, 130, 253, 7]),
        "skipping": (0x30, 0x10 | 0x80, 3, 0x80 | 0x05, [17, 254]),
        "first_member": (0x04 | 0x02, 0x18, 0, 0x00, [100]),
    }
    for name, content in contents.items():
        for plan_name, (b0, b1, b2, b3, sizes) in plans.items():
            if name.startswith("deflate"):
                b0 = (b0 & ~3) | 3
            elif plan_name == "first_member" and name.startswith("zip"):
                b0 = (b0 & ~3) | 1
            control = bytes([b0, b1 | (len(sizes) - 1), b2, b3]) + bytes(sizes)
            yield f"{name}_{plan_name}", control + content


def bgzf_member(data, bsize=None):
    body = raw_deflate(data)
    size = 18 + len(body) + 8 - 1 if bsize is None else bsize
    return (struct.pack("<4BIBBH2sHH", 0x1F, 0x8B, 8, 4, 0, 0, 255, 6, b"BC", 2, size) + body
            + struct.pack("<II", zlib.crc32(data), len(data)))


def parallel_seeds():
    """BGZF files for parallel_fuzz.cc: small members, so that an input holds many."""
    data = text(6000, 21)
    members = [bgzf_member(data[i:i + 300]) for i in range(0, len(data), 300)]
    eof = bgzf_member(b"")
    good = b"".join(members) + eof
    damaged = bytearray(good)
    damaged[len(members[0]) * 5 + 30] ^= 0x10
    pieces = [gzip_member(raw_deflate(data[i:i + n]), data[i:i + n], flags, name=b"part.log")
              for i, n, flags in ((0, 0, 0), (0, 1, 0), (1, 2000, 0x08), (2001, 3999, 0x02))]
    plain = b"".join(pieces)
    plain_damaged = bytearray(plain)
    plain_damaged[len(pieces[0]) + len(pieces[1]) + 40] ^= 0x10
    inner = pieces[2] + pieces[3]
    contents = {
        "bgzf": good,
        "bgzf_damaged": bytes(damaged),
        "bgzf_plain_member_inside": b"".join(members[:6]) + gzip_member(raw_deflate(data), data)
        + b"".join(members[6:]) + eof,
        "bgzf_trailing": good + b"junk",
        "bgzf_cut": good[:len(good) // 2],
        # Plain gzip members one after the other, as concatenated files are: stretches of
        # members; damaged in a middle member; one whose stored data is itself a gzip file.
        "members": plain,
        "members_damaged": bytes(plain_damaged),
        "members_stored_gzip_inside": gzip_member(raw_deflate(data[:900]), data[:900])
        + gzip_member(raw_deflate(inner, 0), inner) + gzip_member(raw_deflate(data), data),
    }
    # Control bytes: threads, the number of read size codes - 1, the codes; see the target.
    plans = {"pieces": (0, [7, 1, 100]), "large": (6, [130]), "zero_reads": (1, [0, 33])}
    for name, content in contents.items():
        for plan_name, (threads, sizes) in plans.items():
            yield f"{name}_{plan_name}", bytes([threads, len(sizes) - 1]) + bytes(sizes) + content

    # From scratch: mode 0x80 + threads, chunk size code, symbol limit code; raw deflate.
    data = prose(300000, 22, 400)
    deflated = raw_deflate(data)
    c = zlib.compressobj(6, zlib.DEFLATED, -15, 8, zlib.Z_DEFAULT_STRATEGY)
    flushed = b"".join(c.compress(data[i:i + 700]) + c.flush(zlib.Z_SYNC_FLUSH)
                       for i in range(0, len(data), 700)) + c.flush()
    damaged = bytearray(deflated)
    damaged[len(damaged) // 2] ^= 0x08
    # Output far larger than the input, in short blocks: a chunk of a few KiB passes 32 KiB
    # free of markers and goes on as bytes, or fills its buffer.
    lines = b"".join(b"line %d of the window block\n" % (i % 50) for i in range(40000))
    c = zlib.compressobj(6, zlib.DEFLATED, -15, 8, zlib.Z_DEFAULT_STRATEGY)
    repetitive = b"".join(c.compress(lines[i:i + 3000]) + c.flush(zlib.Z_SYNC_FLUSH)
                          for i in range(0, len(lines), 3000)) + c.flush()
    scratch = {
        "scratch_repetitive_large_buffers": (0x80 + 3, 255, 15, repetitive),
        "scratch_repetitive_small_buffers": (0x80 + 5, 200, 0, repetitive),
        "scratch_small_chunks": (0x80 + 4, 0, 1, deflated),
        "scratch_larger_chunks": (0x80 + 1, 120, 15, deflated),
        "scratch_flushed": (0x80 + 6, 30, 3, flushed),
        "scratch_damaged": (0x80 + 2, 10, 2, bytes(damaged)),
    }
    for name, (mode, chunk, limit, content) in scratch.items():
        yield name, bytes([mode, chunk, limit]) + content
    # Indexed: mode 0xC0 + threads, spacing code, seek offset, read size codes; gzip.
    member = gzip_member(deflated, data)
    damaged_member = gzip_member(bytes(damaged), data)
    indexed = {
        "index_from_start": (0xC0 + 4, 0, 0, [130], member),
        "index_seek_middle": (0xC0 + 1, 12, 123456, [7, 200], member),
        "index_damaged": (0xC0 + 6, 3, 5000, [131], damaged_member),
    }
    for name, (mode, spacing, offset, sizes, content) in indexed.items():
        yield name, (bytes([mode, spacing]) + struct.pack("<I", offset)
                     + bytes([len(sizes) - 1]) + bytes(sizes) + content)


def marker_seeds():
    """Raw deflate for marker_fuzz.cc, started at bit 0 or at a flush point."""
    data = text(6000, 31)
    settings = {"level1": (1, zlib.Z_DEFAULT_STRATEGY), "level6": (6, zlib.Z_DEFAULT_STRATEGY),
                "level9": (9, zlib.Z_DEFAULT_STRATEGY), "fixed": (6, zlib.Z_FIXED),
                "stored": (0, zlib.Z_DEFAULT_STRATEGY)}
    for name, (level, strategy) in settings.items():
        c = zlib.compressobj(level, zlib.DEFLATED, -15, 8, strategy)
        first = c.compress(data[:2500]) + c.flush(zlib.Z_SYNC_FLUSH)
        deflated = first + c.compress(data[2500:]) + c.flush()
        for start_name, start in (("start", 0), ("flush", len(first) * 8)):
            for capacity_name, capacity in (("small", 20), ("large", 200)):
                control = bytes([start & 0xFF, start >> 8, capacity])
                yield f"{name}_{start_name}_{capacity_name}", control + deflated


def write(directory, seeds):
    path = os.path.join(HERE, "corpus", directory)
    os.makedirs(path, exist_ok=True)
    for name in os.listdir(path):
        # Inputs that once failed a target stay: every run replays them first. So do the
        # entries that fuzz/run-long.sh merged in (named by their SHA-1).
        merged = len(name) == 40 and all(c in "0123456789abcdef" for c in name)
        if not name.startswith("regression_") and not merged:
            os.remove(os.path.join(path, name))
    for name, content in seeds:
        with open(os.path.join(path, name), "wb") as f:
            f.write(content)


if __name__ == "__main__":
    write("exports", exports_seeds())
    write("tables", tables_seeds())
    write("differential", differential_seeds())
    write("stream", stream_seeds())
    write("parallel", parallel_seeds())
    write("marker", marker_seeds())

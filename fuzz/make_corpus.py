#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets: fuzz/corpus/exports and fuzz/corpus/tables.

exports: small valid gzip and PKZIP files (stored, fixed and dynamic blocks, blocks of every
kind in one stream, data descriptors with and without signature, each gzip header flag),
each behind the control bytes that exports_fuzz.cc reads first (mode, read sizes).
tables: code length sets as the decoder's callers build them (the fixed codes, Huffman codes
of skewed frequencies, incomplete and single codes), each followed by bits to decode.

Files named regression_* are inputs that once made a target fail; they are kept.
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


def write(directory, seeds):
    path = os.path.join(HERE, "corpus", directory)
    os.makedirs(path, exist_ok=True)
    for name in os.listdir(path):
        # Inputs that once failed a target stay: every run replays them first.
        if not name.startswith("regression_"):
            os.remove(os.path.join(path, name))
    for name, content in seeds:
        with open(os.path.join(path, name), "wb") as f:
            f.write(content)


if __name__ == "__main__":
    write("exports", exports_seeds())
    write("tables", tables_seeds())

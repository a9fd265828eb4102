#!/usr/bin/env python3
"""Writes the sample files that the packaging and Windows checks decompress:

    DIR/sample.txt       the plain bytes (about 150 KB, so the 32 KB window wraps several times)
    DIR/sample.txt.gz    the same bytes as a gzip file (with the file name in its header)
    DIR/sample.zip       the same bytes as the one deflated entry of a PKZIP archive

    make_samples.py DIR
"""
import gzip
import os
import random
import sys
import zipfile


def sample_bytes():
    # Text with long repeats (long matches, far distances) interleaved with seeded noise
    # (literals, varied codes), so the compressor emits dynamic blocks of several kinds.
    rng = random.Random(8)
    words = [b"window", b"deflate", b"stream", b"block", b"length", b"distance", b"literal"]
    parts = []
    for line in range(3000):
        if line % 7 == 3:
            parts.append(bytes(rng.randrange(256) for _ in range(rng.randrange(1, 40))) + b"\n")
        else:
            picked = b" ".join(rng.choice(words) for _ in range(rng.randrange(3, 12)))
            parts.append(b"%d: %s\n" % (line, picked))
    return b"".join(parts)


def main():
    directory = sys.argv[1]
    os.makedirs(directory, exist_ok=True)
    data = sample_bytes()
    plain = os.path.join(directory, "sample.txt")
    with open(plain, "wb") as f:
        f.write(data)
    with gzip.open(plain + ".gz", "wb", compresslevel=9) as f:
        f.write(data)
    with zipfile.ZipFile(os.path.join(directory, "sample.zip"), "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("sample.txt", data)


if __name__ == "__main__":
    main()

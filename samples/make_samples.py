#!/usr/bin/env python3
"""Makes the bundled samples from hello.txt, reproducibly (fixed times, fixed names).

    python3 samples/make_samples.py

hello.txt.gz: one gzip member with the original name, modification time 0.
hello.zip:    a PKZIP archive with the single deflated entry hello.txt, dated 1980-01-01.
The compressed bytes depend only on the zlib version at hand.
"""
import gzip
import io
import os
import zipfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))


def main():
    with open(os.path.join(HERE, "hello.txt"), "rb") as f:
        text = f.read()

    buf = io.BytesIO()
    with gzip.GzipFile(filename="hello.txt", mode="wb", compresslevel=9, fileobj=buf,
                       mtime=0) as gz:
        gz.write(text)
    with open(os.path.join(HERE, "hello.txt.gz"), "wb") as f:
        f.write(buf.getvalue())

    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as zf:
        info = zipfile.ZipInfo("hello.txt", date_time=(1980, 1, 1, 0, 0, 0))
        info.compress_type = zipfile.ZIP_DEFLATED
        info.create_system = 3
        info.external_attr = 0o644 << 16
        zf.writestr(info, text, compress_type=zipfile.ZIP_DEFLATED, compresslevel=9)
    with open(os.path.join(HERE, "hello.zip"), "wb") as f:
        f.write(buf.getvalue())

    # Check both against the text with zlib before anyone relies on them.
    assert gzip.decompress(open(os.path.join(HERE, "hello.txt.gz"), "rb").read()) == text
    with zipfile.ZipFile(os.path.join(HERE, "hello.zip")) as zf:
        assert zf.read("hello.txt") == text
    print("made hello.txt.gz and hello.zip (zlib %s)" % zlib.ZLIB_RUNTIME_VERSION)


if __name__ == "__main__":
    main()

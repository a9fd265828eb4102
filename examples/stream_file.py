#!/usr/bin/env python3
"""Streams one compressed file through the library's operations with ctypes and writes the
decompressed bytes to standard output, a fixed-size buffer at a time.

    stream_file.py [--library PATH] FILE [FORMAT]     FORMAT: 0 detect (default), 1 PKZIP, 2 gzip

The shared library is taken from --library, else from the environment variable VAVAVO_LIBRARY,
else found by the system's loader as libvavavo.so.1 (VAVAVO.dll on Windows).

The order of calls and the reading of their results are those of stream_file.c: read until a read
comes back short, then let the close give the verdict (a rejected header answers the first read
with 2, 3 or 4, words that also stand for byte counts, and then closes with -1).
Exit status: 0 when the close verified CRC and length, 1 otherwise, 2 on a usage error.
"""
import argparse
import ctypes
import os
import sys

# At most 65534: a complete read of 65535 bytes would give the same word as a failure.
BUFFER_SIZE = 16384

READ_FAILED = 0xFFFF
CLOSE_MEANINGS = {
    0: "verified",
    5: "a PKZIP entry followed by something that is no PKZIP record",
    6: "data left over, or further entries follow",
}


def load(path):
    # On Windows the operations use the Windows API convention (__stdcall on 32-bit), which
    # ctypes calls through WinDLL; on 64-bit Windows that is the one convention anyway.
    lib = ctypes.WinDLL(path) if sys.platform == "win32" else ctypes.CDLL(path)
    signatures = {
        "VAVAVOALLOC": (ctypes.c_int16, []),
        "VAVAVOOPEN": (ctypes.c_int16, [ctypes.c_char_p, ctypes.c_int16]),
        "VAVAVOREAD": (ctypes.c_int16, [ctypes.c_void_p, ctypes.c_uint16]),
        "VAVAVOCLOSE": (ctypes.c_int16, []),
        "VAVAVOFREE": (None, []),
        "DORAVEVAZEZIDU": (ctypes.c_uint32, [ctypes.c_char_p]),
    }
    for name, (restype, argtypes) in signatures.items():
        function = getattr(lib, name)
        function.restype = restype
        function.argtypes = argtypes
    return lib


def main():
    parser = argparse.ArgumentParser(description="Decompress FILE to standard output.")
    default_library = "VAVAVO.dll" if sys.platform == "win32" else "libvavavo.so.1"
    parser.add_argument("--library", default=os.environ.get("VAVAVO_LIBRARY", default_library))
    parser.add_argument("file")
    parser.add_argument("format", nargs="?", type=int, default=0)
    args = parser.parse_args()

    try:
        lib = load(args.library)
    except OSError as error:
        print(f"cannot load {args.library}: {error}", file=sys.stderr)
        return 1
    name = os.fsencode(args.file)
    print(f"recorded size (gzip only): {lib.DORAVEVAZEZIDU(name)}", file=sys.stderr)

    if lib.VAVAVOALLOC() != 0:
        print("no memory for the window", file=sys.stderr)
        return 1
    opened = lib.VAVAVOOPEN(name, args.format)
    if opened != 0:
        reason = "the file cannot be opened" if opened == 10 else "no window"
        print(f"open: {opened} ({reason})", file=sys.stderr)
        lib.VAVAVOCLOSE()
        lib.VAVAVOFREE()
        return 1

    buffer = ctypes.create_string_buffer(BUFFER_SIZE)
    out = sys.stdout.buffer
    total = 0
    while True:
        # A 16-bit word: all ones is a failure, anything else a byte count (read it unsigned,
        # since counts above 32767 come out negative as int16_t).
        got = lib.VAVAVOREAD(buffer, BUFFER_SIZE) & 0xFFFF
        if got == READ_FAILED:
            print(f"read failed after {total} bytes", file=sys.stderr)
            break
        out.write(buffer.raw[:got])
        total += got
        if got < BUFFER_SIZE:
            break

    closed = lib.VAVAVOCLOSE()
    lib.VAVAVOFREE()
    out.flush()
    meaning = CLOSE_MEANINGS.get(closed, "failed: not verifiable, bad data, or CRC or length mismatch")
    print(f"{total} bytes, close: {closed} ({meaning})", file=sys.stderr)
    return 0 if closed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Checks a built libvavavo.so's dynamic symbols against the headers and src/exports.map:
every function the headers declare (the six operations of vavavo.h, every vavavo_* function of
vavavo_stream.h outside the Windows-only part) is exported, each with the symbol version the
map gives it, and nothing else is exported.

    check_exports.py LIBRARY [SOURCE_DIR]
"""
import os
import re
import subprocess
import sys

library = sys.argv[1]
root = sys.argv[2] if len(sys.argv) > 2 else os.path.join(os.path.dirname(__file__), "..", "..")


def read(path):
    with open(os.path.join(root, path)) as f:
        return f.read()


def declared(text):
    # Windows-only declarations are not in this library.
    text = re.sub(r"#if defined\(_WIN32\)\n.*?#endif\n", "", text, flags=re.S)
    text = re.sub(r"/\*.*?\*/", "", text, flags=re.S)
    return set(re.findall(r"\bVAVAVO(?:_STREAM)?_API\b[^;{]*?\b(\w+)\s*\(", text))


wanted = declared(read("include/vavavo.h")) | declared(read("include/vavavo_stream.h"))

# Which node the map puts each name in.
node_of = {}
map_text = re.sub(r"/\*.*?\*/", "", read("src/exports.map"), flags=re.S)
for node, body in re.findall(r"(\w[\w.]*)\s*\{(.*?)\}", map_text, flags=re.S):
    names = re.split(r"local\s*:", body)[0]
    for name in re.findall(r"\b(\w+)\s*;", names.replace("global:", "")):
        node_of[name] = node

dump = subprocess.run(["readelf", "--dyn-syms", "-W", library], check=True, capture_output=True,
                      text=True).stdout
exported = {}
for line in dump.splitlines():
    fields = line.split()
    # Num: Value Size Type Bind Vis Ndx Name; defined global symbols only.
    if len(fields) < 8 or fields[4] not in ("GLOBAL", "WEAK") or fields[6] in ("UND", "ABS"):
        continue
    name, _, version = fields[7].partition("@")
    exported[name] = version.lstrip("@")

problems = []
for name in sorted(wanted - set(exported)):
    problems.append(f"{name} is declared in a header but not exported")
for name in sorted(set(exported) - wanted):
    problems.append(f"{name} is exported but declared in no header")
for name in sorted(wanted & set(exported)):
    if name not in node_of:
        problems.append(f"{name} is in no version node of src/exports.map")
    elif exported[name] != node_of[name]:
        problems.append(f"{name} carries version '{exported[name]}', the map says {node_of[name]}")
if not wanted:
    problems.append("no declarations found in the headers")
for problem in problems:
    print("FAIL:", problem)
if problems:
    sys.exit(1)
print(f"{len(exported)} functions exported, each with its version: "
      + ", ".join(sorted(set(exported.values()))))

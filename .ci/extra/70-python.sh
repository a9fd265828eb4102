#!/usr/bin/env bash
# Python package: the README's install line, `pip install ./python` into a fresh virtual
# environment with no index (setuptools and wheel come from the system's site-packages), then
# the installed package, imported from outside the repository, decodes the bundled samples.
# (The package's unittest suite runs under CTest with the other tests.)
set -euo pipefail
cd "$(dirname "$0")/../.."
root="$(pwd)"
python=/usr/bin/python3
[ -x "$python" ] || python=python3

work="$(mktemp -d)"
trap 'rm -rf "$work" "$root/python/build" "$root/python/vavavo.egg-info"' EXIT  # pip builds in the tree
"$python" -m venv --system-site-packages "$work/venv"
"$work/venv/bin/python" -m pip install --quiet --no-index --no-build-isolation ./python
cd "$work"
"$work/venv/bin/python" - "$root/samples" <<'PY'
import os, sys, vavavo
samples = sys.argv[1]
assert os.path.dirname(vavavo.__file__).startswith(sys.prefix), vavavo.__file__
expected = open(os.path.join(samples, "hello.txt"), "rb").read()
for name in ("hello.txt.gz", "hello.zip"):
    with vavavo.open(os.path.join(samples, name)) as f:
        assert f.read() == expected, name
    print(f"installed package decodes {name}: OK")
PY

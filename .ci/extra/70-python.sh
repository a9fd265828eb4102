#!/usr/bin/env bash
# Python package, installed as users install it, each time into a fresh virtual environment
# with no index, then imported from outside the repository and checked on the bundled samples:
#   1. the README's line, `pip install ./python`, setuptools and wheel from the system;
#   2. the same from a read-only copy of the repository (built out of tree), by a user who
#      cannot write to it;
#   3. an sdist made by setup.py (it carries the library's sources), installed where only pip
#      and setuptools are (no wheel package: the package's backend writes the wheel), and its
#      unittest suite run against that installation.
# (The suite also runs under CTest against the build tree with the other tests.)
set -euo pipefail
cd "$(dirname "$0")/../.."
root="$(pwd)"
python=/usr/bin/python3
[ -x "$python" ] || python=python3

work="$(mktemp -d)"
chmod 755 "$work"
cleanup() { chmod -R u+w "$work" 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT
# The samples where every user can read them: the checkout may sit in a directory that only
# its owner can enter (mktemp -d makes such), and the read-only check runs as another user.
cp -r samples "$work/samples"
chmod -R a+rX "$work/samples"

check_installed() {  # VENV_PYTHON [RUN_AS...]
  local venv_python="$1"; shift
  (cd "$work" && "$@" "$venv_python" - "$work/samples" <<'PY'
import os, sys, vavavo
samples = sys.argv[1]
assert os.path.dirname(vavavo.__file__).startswith(sys.prefix), vavavo.__file__
expected = open(os.path.join(samples, "hello.txt"), "rb").read()
for name in ("hello.txt.gz", "hello.zip"):
    with vavavo.open(os.path.join(samples, name)) as f:
        assert f.read() == expected, name
print(f"vavavo {vavavo.__version__} installed in {sys.prefix} decodes the samples: OK")
PY
  )
}

echo "-- pip install ./python"
"$python" -m venv --system-site-packages "$work/venv"
"$work/venv/bin/python" -m pip install --quiet --no-index --no-build-isolation ./python
check_installed "$work/venv/bin/python"
rm -rf python/build python/vavavo.egg-info  # pip builds inside a tree it can write to

echo "-- pip install from a read-only copy"
copy="$work/read-only"
mkdir "$copy"
git ls-files -z | xargs -0 cp --parents -t "$copy"
chmod -R a+rX,a-w "$copy"
as_user=()
if [ "$(id -u)" -eq 0 ]; then  # root writes anywhere: install as nobody instead
  as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups env HOME="$work/home")
  mkdir "$work/home" "$work/venv-ro" && chown 65534:65534 "$work/home" "$work/venv-ro"
fi
(cd "$work" && "${as_user[@]}" "$python" -m venv --system-site-packages "$work/venv-ro" &&
  "${as_user[@]}" "$work/venv-ro/bin/python" -m pip install --quiet --no-index \
    --no-build-isolation "$copy/python")
check_installed "$work/venv-ro/bin/python" "${as_user[@]}"

echo "-- sdist, installed without the wheel package"
(cd python && "$python" setup.py --quiet sdist --dist-dir "$work/dist" 2>&1 |
  grep -v "standard file not found" || true)
rm -rf python/vavavo.egg-info
"$python" -m venv "$work/venv-bare"
if "$work/venv-bare/bin/python" -c "import setuptools, pip" 2>/dev/null; then
  "$work/venv-bare/bin/python" -c "import wheel" 2>/dev/null && echo "note: wheel is present"
  "$work/venv-bare/bin/python" -m pip install --quiet --no-index --no-build-isolation \
    "$work"/dist/vavavo-*.tar.gz
  check_installed "$work/venv-bare/bin/python"
  tar -xzf "$work"/dist/vavavo-*.tar.gz -C "$work/dist"
  (cd "$work" && "$work/venv-bare/bin/python" -m unittest discover -s "$work"/dist/vavavo-*/tests \
    2>&1 | tail -n 3)
else
  echo "SKIPPED: a venv without system packages has no pip or setuptools here"
fi

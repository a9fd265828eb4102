#!/usr/bin/env bash
# Windows DLL: cross-builds VAVAVO.DLL and dll_test.exe with MinGW-w64, checks the DLL's export
# table against src/vavavo.def (seven names, their ordinals, nothing else), and runs dll_test.exe
# under Wine on a gzip file and a PKZIP archive. MinGW-w64 and Wine are installed when missing;
# if MinGW-w64 cannot be installed the step is skipped, if Wine cannot, only the run is skipped.
set -euo pipefail
cd "$(dirname "$0")/../.."

SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
install_packages() {  # bounded: a slow mirror must not hold up CI
  export DEBIAN_FRONTEND=noninteractive
  timeout 300 $SUDO apt-get update -qq >/dev/null 2>&1 || true
  timeout 600 $SUDO apt-get install -y -qq --no-install-recommends "$@" >/dev/null 2>&1
}

if ! command -v x86_64-w64-mingw32-g++ >/dev/null; then
  echo "installing g++-mingw-w64-x86-64"
  if ! install_packages g++-mingw-w64-x86-64 || ! command -v x86_64-w64-mingw32-g++ >/dev/null; then
    echo "SKIPPED: MinGW-w64 (g++-mingw-w64-x86-64) cannot be installed; no Windows build"
    exit 0
  fi
fi

build=build-mingw
timeout 900 windows/build-dll.sh "$build"

echo "-- export table of $build/VAVAVO.dll"
x86_64-w64-mingw32-objdump -p "$build/VAVAVO.dll" | python3 -c '
import re, sys
text = sys.stdin.read()
base = int(re.search(r"Ordinal Base\s+(\d+)", text).group(1))
table = text.split("[Ordinal/Name Pointer] Table", 1)[1].split("\n\n", 1)[0]
exported = {name: int(index) + base for index, name in re.findall(r"\[\s*(\d+)\]\s+(\S+)", table)}
count = int(re.search(r"Export Address Table\s+([0-9a-fA-F]+)", text).group(1), 16)
wanted = {}
for line in open("src/vavavo.def"):
    m = re.match(r"\s+(\w+)\s+@(\d+)", line)
    if m:
        wanted[m.group(1)] = int(m.group(2))
for name, ordinal in sorted(exported.items(), key=lambda item: item[1]):
    print(f"  {ordinal}  {name}")
if exported != wanted or count != len(wanted):
    sys.exit(f"export table differs from src/vavavo.def: {exported} ({count} addresses), wanted {wanted}")
'

wine=""
for candidate in wine64 /usr/lib/wine/wine64; do
  if command -v "$candidate" >/dev/null; then wine="$(command -v "$candidate")"; break; fi
done
if [ -z "$wine" ]; then
  echo "installing wine64"
  install_packages wine64 || true
  [ -x /usr/lib/wine/wine64 ] && wine=/usr/lib/wine/wine64
  command -v wine64 >/dev/null && wine="$(command -v wine64)"
fi
if [ -z "$wine" ]; then
  echo "SKIPPED the run of dll_test.exe: Wine (wine64) cannot be installed; DLL and test are built"
  exit 0
fi

work="$(mktemp -d)"
export WINEPREFIX="$work/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
cleanup() {
  wineserver="$(dirname "$wine")/wineserver64"
  [ -x "$wineserver" ] || wineserver="$(command -v wineserver || true)"
  [ -n "$wineserver" ] && "$wineserver" -k >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
python3 tests/packaging/make_samples.py "$work"
cp "$build/VAVAVO.dll" "$build/dll_test.exe" "$work/"
echo "-- dll_test.exe under $wine"
# Relative names: the DLL is opened from the working directory, which Wine maps to drive Z:.
(cd "$work" && timeout 300 "$wine" dll_test.exe VAVAVO.dll sample.txt.gz sample.zip sample.txt \
  2> >(grep -v '^wine: ' >&2))
echo "Windows DLL passed"

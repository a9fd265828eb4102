#!/usr/bin/env bash
# Windows DLLs: cross-builds VAVAVO.DLL and dll_test.exe with MinGW-w64 for 64-bit and 32-bit
# Windows, checks each DLL's export table against src/vavavo.def (the names, their ordinals,
# nothing else, no decorated names) and its imports (system DLLs only), and runs each
# dll_test.exe under Wine of its own width (wine64; wine32 from the i386 architecture) on a gzip
# file, a PKZIP archive and a sparse file of more than 4 GiB, and import_test.exe, a C caller
# that includes the header and links the import library. MinGW-w64 and Wine are installed
# when missing; whatever cannot be installed is skipped with a message: the whole step without
# the 64-bit compiler, the 32-bit DLL without the 32-bit compiler, a run without its Wine.
set -euo pipefail
cd "$(dirname "$0")/../.."
started=$SECONDS

. .ci/lib.sh

if ! command -v x86_64-w64-mingw32-g++ >/dev/null; then
  echo "installing g++-mingw-w64-x86-64"
  if ! install_packages g++-mingw-w64-x86-64 || ! command -v x86_64-w64-mingw32-g++ >/dev/null; then
    echo "SKIPPED: MinGW-w64 (g++-mingw-w64-x86-64) cannot be installed; no Windows build"
    exit 0
  fi
fi
architectures=(win64)
if ! command -v i686-w64-mingw32-g++ >/dev/null; then
  echo "installing g++-mingw-w64-i686"
  install_packages g++-mingw-w64-i686 || true
fi
if command -v i686-w64-mingw32-g++ >/dev/null; then
  architectures+=(win32)
else
  echo "SKIPPED the 32-bit DLL: g++-mingw-w64-i686 cannot be installed"
fi

build=build-mingw
timeout 900 windows/build-dll.sh "$build" "${architectures[@]}"

objdump_of() { [ "$1" = win64 ] && echo x86_64-w64-mingw32-objdump || echo i686-w64-mingw32-objdump; }

for arch in "${architectures[@]}"; do
  echo "-- export table and imports of $build/$arch/VAVAVO.dll"
  "$(objdump_of "$arch")" -p "$build/$arch/VAVAVO.dll" | python3 -c '
import re, sys
text = sys.stdin.read()
base = int(re.search(r"Ordinal Base\s+(\d+)", text).group(1))
table = text.split("[Ordinal/Name Pointer] Table", 1)[1].split("\n\n", 1)[0]
exported = {name: int(index) + base for index, name in re.findall(r"\[\s*(\d+)\]\s+(\S+)", table)}
count = int(re.search(r"Export Address Table\s+([0-9a-fA-F]+)", text).group(1), 16)
# Lines "    NAME @ORDINAL" give a fixed ordinal; "    NAME" alone lets the linker number it.
fixed, free = {}, set()
for line in open("src/vavavo.def"):
    m = re.match(r"\s+(\w+)(?:\s+@(\d+))?\s*(?:;.*)?$", line)
    if m:
        if m.group(2):
            fixed[m.group(1)] = int(m.group(2))
        else:
            free.add(m.group(1))
for name, ordinal in sorted(exported.items(), key=lambda item: item[1]):
    print(f"  {ordinal}  {name}")
problems = []
if set(exported) != set(fixed) | free or count != len(exported):
    problems.append(f"names {sorted(exported)} ({count} addresses), wanted {sorted(set(fixed) | free)}")
problems += [f"{name} has ordinal {exported.get(name)}, wanted {o}" for name, o in fixed.items()
             if exported.get(name) != o]
imports = re.findall(r"DLL Name:\s+(\S+)", text)
print("  imports: " + " ".join(imports))
problems += [f"imports {name}, not a system DLL" for name in imports
             if re.match(r"(?i)lib|mingw|.*(gcc|stdc\+\+|pthread)", name)]
if problems:
    sys.exit("VAVAVO.dll: " + "; ".join(problems))
'
done

# Wine for each width: wine64 runs 64-bit programs; 32-bit programs need wine32 from the i386
# architecture, whose loader is /usr/lib/wine/wine.
find_wine() {
  local candidate
  for candidate in "$@"; do
    if command -v "$candidate" >/dev/null; then command -v "$candidate"; return 0; fi
  done
  return 1
}
wine64="$(find_wine wine64 /usr/lib/wine/wine64 || true)"
if [ -z "$wine64" ]; then
  echo "installing wine64"
  install_packages wine64 || true
  wine64="$(find_wine wine64 /usr/lib/wine/wine64 || true)"
fi
wine32=""
if [[ " ${architectures[*]} " == *" win32 "* ]]; then
  if ! dpkg-query -W -f='${Status}' wine32:i386 2>/dev/null | grep -q "ok installed"; then
    echo "installing wine32:i386"
    if ! dpkg --print-foreign-architectures | grep -qx i386; then
      $SUDO dpkg --add-architecture i386 || true
      ci_lists_updated=""  # the package lists must now include i386
    fi
    install_packages wine32:i386 || true
  fi
  [ -x /usr/lib/wine/wine ] && wine32=/usr/lib/wine/wine
fi

work="$(mktemp -d)"
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
cleanup() {
  local prefix server
  for prefix in "$work"/prefix-*; do
    [ -d "$prefix" ] || continue
    for server in /usr/lib/wine/wineserver "$(command -v wineserver || true)"; do
      if [ -n "$server" ] && [ -x "$server" ]; then
        WINEPREFIX="$prefix" "$server" -k >/dev/null 2>&1 || true
        break
      fi
    done
  done
  rm -rf "$work"
}
trap cleanup EXIT
python3 tests/packaging/make_samples.py "$work"
# A sparse file of 4 GiB + 1 MiB whose last four bytes are not zero: a size query that loses
# the high bits of the position reads zeros (or fails) instead. Only where the file system keeps
# it sparse; elsewhere it would cost 4 GiB of disk.
large=""
python3 -c '
import sys
with open(sys.argv[1], "wb") as f:
    f.truncate((1 << 32) + (1 << 20) - 4)
    f.seek(0, 2)
    f.write(bytes([0x12, 0x34, 0x56, 0xF8]))
' "$work/large.bin"
if [ "$(du -k "$work/large.bin" | cut -f1)" -lt 1024 ]; then
  large=large.bin
else
  rm -f "$work/large.bin"
  echo "NOTE: $work is not sparse-capable; the size query past 4 GiB is not checked"
fi

failed=0
for arch in "${architectures[@]}"; do
  if [ "$arch" = win64 ]; then wine="$wine64"; prefix_arch=win64; else wine="$wine32"; prefix_arch=win32; fi
  if [ -z "$wine" ]; then
    echo "SKIPPED the run of $arch/dll_test.exe: its Wine cannot be installed; DLL and test are built"
    continue
  fi
  mkdir -p "$work/$arch"
  cp "$build/$arch/VAVAVO.dll" "$build/$arch/dll_test.exe" "$build/$arch/import_test.exe" "$work/$arch/"
  for f in sample.txt sample.txt.gz sample.zip; do ln -s "$work/$f" "$work/$arch/$f"; done
  [ -n "$large" ] && ln -s "$work/$large" "$work/$arch/$large"
  echo "-- $arch/dll_test.exe under $wine"
  # Relative names: the DLL is opened from the working directory, which Wine maps to drive Z:.
  if ! (cd "$work/$arch" && WINEPREFIX="$work/prefix-$arch" WINEARCH=$prefix_arch \
        timeout 300 "$wine" dll_test.exe VAVAVO.dll sample.txt.gz sample.zip sample.txt $large \
        2> >(grep -v '^wine: ' >&2)); then
    echo "FAILED: $arch/dll_test.exe"
    failed=1
  fi
  echo "-- $arch/import_test.exe (header and import library) under $wine"
  if ! (cd "$work/$arch" && WINEPREFIX="$work/prefix-$arch" WINEARCH=$prefix_arch \
        timeout 300 "$wine" import_test.exe sample.txt.gz sample.txt 2> >(grep -v '^wine: ' >&2)); then
    echo "FAILED: $arch/import_test.exe"
    failed=1
  fi
done
[ "$failed" -eq 0 ] || exit 1
echo "Windows DLLs passed ($((SECONDS - started)) s)"

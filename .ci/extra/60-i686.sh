#!/usr/bin/env bash
# 32-bit: every suite built for i686 and run on this x86-64 machine; the programs load the cross
# package's own C and C++ libraries, so no i386 packages are installed. Among the suites,
# SizeQuery reads sparse files past 2 and 4 GiB through 64-bit file positions.
set -euo pipefail
exec "$(dirname "$0")/../cross-suites.sh" i686 i686-linux-gnu i386

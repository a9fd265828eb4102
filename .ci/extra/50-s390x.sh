#!/usr/bin/env bash
# Big-endian: every suite built for s390x and run under QEMU's user-mode emulator.
set -euo pipefail
exec "$(dirname "$0")/../cross-suites.sh" s390x s390x-linux-gnu s390x qemu-s390x

# Cross-compiling for s390x Linux (64-bit, big-endian) with Debian's g++-s390x-linux-gnu; the
# tests run under QEMU's user-mode emulator, which finds the target's loader and C/C++ libraries
# under /usr/s390x-linux-gnu. See .ci/extra/50-s390x.sh.
#   cmake -S . -B build-s390x -DCMAKE_TOOLCHAIN_FILE=cmake/s390x-linux-gnu.cmake \
#         -DVAVAVO_CROSS_ROOT=<tree with the target's zlib and GoogleTest>
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(VAVAVO_CROSS_TRIPLE s390x-linux-gnu)
set(VAVAVO_CROSS_MULTIARCH s390x-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-s390x -L /usr/${VAVAVO_CROSS_TRIPLE})

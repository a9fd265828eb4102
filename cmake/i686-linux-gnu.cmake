# Cross-compiling for 32-bit x86 Linux with Debian's g++-i686-linux-gnu. An x86-64 machine runs
# the results itself: programs name the cross package's loader (/usr/i686-linux-gnu/lib) as their
# interpreter and find its C/C++ libraries there, so no i386 packages need to be installed.
# See .ci/extra/60-i686.sh.
#   cmake -S . -B build-i686 -DCMAKE_TOOLCHAIN_FILE=cmake/i686-linux-gnu.cmake \
#         -DVAVAVO_CROSS_ROOT=<tree with the target's zlib and GoogleTest>
set(CMAKE_SYSTEM_PROCESSOR i686)
set(VAVAVO_CROSS_TRIPLE i686-linux-gnu)
set(VAVAVO_CROSS_MULTIARCH i386-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
set(VAVAVO_CROSS_LINK_FLAGS
    "-Wl,--dynamic-linker=/usr/${VAVAVO_CROSS_TRIPLE}/lib/ld-linux.so.2 -Wl,-rpath,/usr/${VAVAVO_CROSS_TRIPLE}/lib")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${VAVAVO_CROSS_LINK_FLAGS}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-Wl,-rpath,/usr/${VAVAVO_CROSS_TRIPLE}/lib")

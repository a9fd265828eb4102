# Shared part of the Linux cross toolchains (s390x-linux-gnu.cmake, i686-linux-gnu.cmake): Debian's
# cross compiler for VAVAVO_CROSS_TRIPLE (Debian's directory name for the architecture is
# VAVAVO_CROSS_MULTIARCH), its libraries under /usr/<triple>, and an optional
# VAVAVO_CROSS_ROOT that holds what the tests need for the target and Debian has no cross package
# for (zlib extracted from the target's .deb files, GoogleTest built from /usr/src/googletest):
# a tree with usr/include, usr/lib/<multiarch> and a CMake prefix usr/.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${VAVAVO_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${VAVAVO_CROSS_TRIPLE}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${VAVAVO_CROSS_MULTIARCH})

# The variable is handed on to the compiler checks, which read this file again.
set(VAVAVO_CROSS_ROOT "" CACHE PATH "Tree with the target's zlib and GoogleTest")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VAVAVO_CROSS_ROOT)

set(CMAKE_FIND_ROOT_PATH /usr/${VAVAVO_CROSS_TRIPLE})
if(VAVAVO_CROSS_ROOT)
  list(APPEND CMAKE_FIND_ROOT_PATH ${VAVAVO_CROSS_ROOT})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Shared part of the MinGW-w64 toolchains (mingw-w64-x86_64.cmake, mingw-w64-i686.cmake): the
# cross compiler for Windows whose tools are named VAVAVO_MINGW_PREFIX-*, with its headers and
# libraries under /usr/<prefix>.
set(CMAKE_SYSTEM_NAME Windows)

set(CMAKE_C_COMPILER ${VAVAVO_MINGW_PREFIX}-gcc)
set(CMAKE_CXX_COMPILER ${VAVAVO_MINGW_PREFIX}-g++)
set(CMAKE_RC_COMPILER ${VAVAVO_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${VAVAVO_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The version is written once, in include/vavavo_stream.h (the macros a program compiles
# against and vavavo_version() returns); the builds read it from there for project(VERSION),
# the shared library's file name, the CMake package and pkg-config files and the tool.
# Sets VAVAVO_HEADER_VERSION to "MAJOR.MINOR.PATCH". Included before project().
file(STRINGS "${CMAKE_CURRENT_LIST_DIR}/../include/vavavo_stream.h" vavavo_version_lines
  REGEX "^#define VAVAVO_VERSION_(MAJOR|MINOR|PATCH) +[0-9]+$")
foreach(part MAJOR MINOR PATCH)
  set(vavavo_version_${part} "")
  foreach(line IN LISTS vavavo_version_lines)
    if(line MATCHES "^#define VAVAVO_VERSION_${part} +([0-9]+)$")
      set(vavavo_version_${part} "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  if(vavavo_version_${part} STREQUAL "")
    message(FATAL_ERROR "include/vavavo_stream.h does not define VAVAVO_VERSION_${part}")
  endif()
endforeach()
set(VAVAVO_HEADER_VERSION
  "${vavavo_version_MAJOR}.${vavavo_version_MINOR}.${vavavo_version_PATCH}")

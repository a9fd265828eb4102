# Writes the import library of the 32-bit VAVAVO.dll, for MinGW programs that include
# include/vavavo.h and link the DLL at build time. Such a program refers to the __stdcall
# operations by their decorated symbols (VAVAVOOPEN@8), while the DLL exports the plain names:
# the import library must map the one to the other, which the linker's own import library does
# not do. The decorated names are taken from the DLL's object files, the ordinals from the .def.
#
#   cmake -DNM=... -DDLLTOOL=... -DDEF=src/vavavo.def -DOBJECTS="a.obj|b.obj"
#         -DDLL_NAME=VAVAVO.dll -DOUTPUT=libVAVAVO.dll.a -P windows/import_library.cmake
string(REPLACE "|" ";" objects "${OBJECTS}")
execute_process(COMMAND "${NM}" -g --defined-only ${objects}
  OUTPUT_VARIABLE symbols COMMAND_ERROR_IS_FATAL ANY)

set(decorated "LIBRARY ${DLL_NAME}\nEXPORTS\n")
file(STRINGS "${DEF}" lines)
foreach(line IN LISTS lines)
  if(NOT line MATCHES "^[ \t]+([A-Za-z_][A-Za-z0-9_]*)([ \t]+@([0-9]+))?")
    continue()
  endif()
  set(name "${CMAKE_MATCH_1}")
  set(ordinal "${CMAKE_MATCH_3}")
  # A __stdcall function's symbol is _NAME@N; a C function's is _NAME and stays as it is.
  if(symbols MATCHES " _${name}(@[0-9]+)\n")
    string(APPEND name "${CMAKE_MATCH_1}")
  endif()
  if(ordinal)
    string(APPEND decorated "    ${name} @${ordinal}\n")
  else()
    string(APPEND decorated "    ${name}\n")
  endif()
endforeach()

file(WRITE "${OUTPUT}.def" "${decorated}")
# --kill-at: the name imported from the DLL is the one without @N.
execute_process(COMMAND "${DLLTOOL}" --kill-at -d "${OUTPUT}.def" -D "${DLL_NAME}" -l "${OUTPUT}"
  COMMAND_ERROR_IS_FATAL ANY)

# Installation: the shared library, its two headers (vavavo.h, vavavo_stream.h), the command-line tool with its man page, a CMake
# package (find_package(vavavo) -> vavavo::vavavo) and a pkg-config file. Included last by the
# root CMakeLists.txt, so every target it installs already exists.
#
# Everything installed is relocatable: the package files find the prefix from their own place,
# so `cmake --install build --prefix DIR` works for any DIR chosen at install time.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(VAVAVO_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/vavavo)

install(TARGETS vavavo EXPORT vavavoTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/vavavo.h ${PROJECT_SOURCE_DIR}/include/vavavo_stream.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)

if(TARGET vavavo_tool)
  install(TARGETS vavavo_tool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
  install(FILES ${PROJECT_SOURCE_DIR}/man/vavavo.1
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT runtime)
endif()

# CMake package.
install(EXPORT vavavoTargets NAMESPACE vavavo:: DESTINATION ${VAVAVO_CMAKE_DIR}
  COMPONENT development)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/vavavoConfig.cmake.in
  ${PROJECT_BINARY_DIR}/vavavoConfig.cmake INSTALL_DESTINATION ${VAVAVO_CMAKE_DIR})
# The interface is the six operations, the stream interface and their result codes: a new major version may change
# them, a new minor version only adds.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/vavavoConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/vavavoConfig.cmake ${PROJECT_BINARY_DIR}/vavavoConfigVersion.cmake
  DESTINATION ${VAVAVO_CMAKE_DIR} COMPONENT development)

# pkg-config: the prefix is given relative to the .pc file's own directory (${pcfiledir}), unless
# the directories were configured as absolute paths.
set(VAVAVO_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(VAVAVO_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(VAVAVO_PC_LIBDIR "${CMAKE_INSTALL_FULL_LIBDIR}")
  set(VAVAVO_PC_INCLUDEDIR "${CMAKE_INSTALL_FULL_INCLUDEDIR}")
else()
  file(RELATIVE_PATH VAVAVO_PC_UP "/prefix/${VAVAVO_PC_DIR}" "/prefix")
  string(REGEX REPLACE "/$" "" VAVAVO_PC_UP "${VAVAVO_PC_UP}")
  set(VAVAVO_PC_PREFIX "\${pcfiledir}/${VAVAVO_PC_UP}")
  set(VAVAVO_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
  set(VAVAVO_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/vavavo.pc.in ${PROJECT_BINARY_DIR}/vavavo.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/vavavo.pc DESTINATION ${VAVAVO_PC_DIR} COMPONENT development)

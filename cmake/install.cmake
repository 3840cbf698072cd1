# What `cmake --install` lays out, the CMake package and pkg-config file a host finds it by, and
# the packages CPack makes of it: a .deb on Linux, a .zip per Windows architecture.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(ZQ_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/zqsound)
install(FILES include/zqsound.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)

if(WIN32)
  install(FILES $<TARGET_FILE:zqsound> DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
  install(FILES ${CMAKE_BINARY_DIR}/libzqsound.dll.a ${CMAKE_BINARY_DIR}/zqsound.lib
                ${CMAKE_BINARY_DIR}/zqsound.def
          DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
else()
  install(TARGETS zqsound EXPORT zqsoundTargets
          LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev
          INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  install(EXPORT zqsoundTargets NAMESPACE zqsound:: DESTINATION ${ZQ_CMAKE_DIR} COMPONENT dev)
  # Relocatable: the prefix is found from where the file lies.
  file(RELATIVE_PATH ZQ_PC_TO_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
  string(REGEX REPLACE "/$" "" ZQ_PC_TO_PREFIX "${ZQ_PC_TO_PREFIX}")
  configure_file(cmake/zqsound.pc.in ${CMAKE_BINARY_DIR}/zqsound.pc @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/zqsound.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
          COMPONENT dev)
endif()
if(TARGET zqsound_cli)
  install(TARGETS zqsound_cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
endif()

configure_package_config_file(cmake/zqsoundConfig.cmake.in
                              ${CMAKE_BINARY_DIR}/zqsoundConfig.cmake
                              INSTALL_DESTINATION ${ZQ_CMAKE_DIR}
                              PATH_VARS CMAKE_INSTALL_BINDIR CMAKE_INSTALL_LIBDIR
                                        CMAKE_INSTALL_INCLUDEDIR)
# The soname carries the major version: a host asking for 1.x takes any 1.y, and no 2.
write_basic_package_version_file(${CMAKE_BINARY_DIR}/zqsoundConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/zqsoundConfig.cmake ${CMAKE_BINARY_DIR}/zqsoundConfigVersion.cmake
        DESTINATION ${ZQ_CMAKE_DIR} COMPONENT dev)

set(CPACK_PACKAGE_NAME zqsound)
set(CPACK_PACKAGE_VENDOR "zqsound")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "One capture and one playback stream of plain PCM audio on the default devices")
set(CPACK_PACKAGE_CONTACT "zqsound developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  if(CMAKE_SYSTEM_PROCESSOR STREQUAL "x86")
    set(CPACK_PACKAGE_FILE_NAME zqsound-${PROJECT_VERSION}-windows-x86)
  else()
    set(CPACK_PACKAGE_FILE_NAME zqsound-${PROJECT_VERSION}-windows-x64)
  endif()
  set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
else()
  set(CPACK_GENERATOR DEB)
  # Two packages, as Debian splits a library: libzqsound1 (the library and the command) and
  # libzqsound-dev (header, the link name, CMake package and pkg-config file).
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_ALL runtime dev)
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libzqsound${PROJECT_VERSION_MAJOR})
  set(CPACK_DEBIAN_DEV_PACKAGE_NAME libzqsound-dev)
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
  set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
  set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libzqsound${PROJECT_VERSION_MAJOR} (= ${PROJECT_VERSION})")
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)  # dependencies from the binaries, by dpkg-shlibdeps
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
endif()
include(CPack)

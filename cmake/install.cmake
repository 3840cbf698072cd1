# What `cmake --install` lays out, the CMake package and pkg-config file a host finds it by, and
# the packages CPack makes of it: a .deb on Linux, a .zip per Windows architecture.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(ZQ_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/zqsound)
install(FILES include/zqsound.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)

if(WIN32)
  install(FILES $<TARGET_FILE:zqsound> DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
  # Installed as a file (its import library is made apart), so `--strip` is applied here.
  install(CODE "if(CMAKE_INSTALL_DO_STRIP)
    execute_process(COMMAND \"${CMAKE_STRIP}\"
                    \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/zqsound.dll\")
  endif()" COMPONENT runtime)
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
  install(TARGETS zqsound_cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT cli)
  if(NOT WIN32)
    # Installed gzipped, as Debian installs manual pages.
    file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/man)
    execute_process(COMMAND gzip -9nc ${PROJECT_SOURCE_DIR}/tools/man/zqsound.1
                    OUTPUT_FILE ${CMAKE_BINARY_DIR}/man/zqsound.1.gz COMMAND_ERROR_IS_FATAL ANY)
    install(FILES ${CMAKE_BINARY_DIR}/man/zqsound.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
            COMPONENT cli)
  endif()
  # The installed command finds the library relative to where it lies, in any prefix. Where the
  # library directory is the system's own (a package's /usr), the loader finds it unaided and
  # the command carries no search path.
  if(NOT WIN32)
    if(NOT "${CMAKE_INSTALL_FULL_LIBDIR}" IN_LIST CMAKE_PLATFORM_IMPLICIT_LINK_DIRECTORIES AND
       NOT "${CMAKE_INSTALL_FULL_LIBDIR}" IN_LIST CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES)
      file(RELATIVE_PATH _zq_bin_to_lib /${CMAKE_INSTALL_BINDIR} /${CMAKE_INSTALL_LIBDIR})
      set_target_properties(zqsound_cli PROPERTIES INSTALL_RPATH "$ORIGIN/${_zq_bin_to_lib}")
    endif()
  endif()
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
set(CPACK_PACKAGE_CONTACT "zqsound developers <devel@zqsound.invalid>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_STRIP_FILES ON)  # the build tree keeps the debug information
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "plain PCM sound service: one capture and one playback stream")
  if(CMAKE_SYSTEM_PROCESSOR STREQUAL "x86")
    set(CPACK_PACKAGE_FILE_NAME zqsound-${PROJECT_VERSION}-windows-x86)
  else()
    set(CPACK_PACKAGE_FILE_NAME zqsound-${PROJECT_VERSION}-windows-x64)
  endif()
  set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
else()
  # Three packages, as Debian splits a library: libzqsound1 (the shared library alone, so that
  # two sonames can be installed side by side), libzqsound-dev (header, link name, CMake package,
  # pkg-config file) and zqsound (the command). Each carries its copyright and changelog.
  set(_zq_pkg_runtime libzqsound${PROJECT_VERSION_MAJOR})
  set(_zq_pkg_cli zqsound)
  set(_zq_pkg_dev libzqsound-dev)
  foreach(component runtime cli dev)
    install(FILES cmake/debian/copyright ${CMAKE_BINARY_DIR}/debian/changelog.gz
            DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${_zq_pkg_${component}}
            COMPONENT ${component} EXCLUDE_FROM_ALL)
  endforeach()
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/debian)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS cmake/debian/changelog
                                                               tools/man/zqsound.1)
  execute_process(COMMAND gzip -9nc ${PROJECT_SOURCE_DIR}/cmake/debian/changelog
                  OUTPUT_FILE ${CMAKE_BINARY_DIR}/debian/changelog.gz COMMAND_ERROR_IS_FATAL ANY)

  set(CPACK_GENERATOR DEB)
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_ALL runtime cli dev)
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${_zq_pkg_runtime})
  set(CPACK_DEBIAN_CLI_PACKAGE_NAME ${_zq_pkg_cli})
  set(CPACK_DEBIAN_DEV_PACKAGE_NAME ${_zq_pkg_dev})
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
  set(CPACK_DEBIAN_CLI_PACKAGE_SECTION sound)
  set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  # Each description: its synopsis, then the text (CPack indents it as Debian's control file
  # wants). The packages have synopses of their own, so no summary is set for them all.
  set(_zq_about [=[
zqsound gives a program one capture stream and one playback stream of plain
PCM audio on the default devices, behind six C functions. Playback takes audio
pushed in bursts of any size, or asks for each block, and plays it with a
bounded delay.
]=])
  set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "plain PCM sound service: one capture and one playback stream
${_zq_about}
This package holds the shared library.")
  set(CPACK_COMPONENT_DEV_DESCRIPTION "plain PCM sound service: development files
${_zq_about}
This package holds the header, the link name, the CMake package and the
pkg-config file.")
  set(CPACK_COMPONENT_CLI_DESCRIPTION "plain PCM sound service: command-line player and recorder
${_zq_about}
This package holds the zqsound command, which plays and records WAV files.")
  set(_zq_triggers ${CMAKE_BINARY_DIR}/debian/triggers)
  file(WRITE ${_zq_triggers} "activate-noawait ldconfig\n")
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${_zq_triggers})
  set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${_zq_pkg_runtime} (= ${PROJECT_VERSION})")
  # The command's dependencies come from its binary; the library it is built with is another
  # package of this build, which dpkg-shlibdeps cannot see, so it is named here.
  set(CPACK_DEBIAN_CLI_PACKAGE_DEPENDS "${_zq_pkg_runtime} (>= ${PROJECT_VERSION})")
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR})
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)  # dependencies from the binaries
  set(CPACK_DEBIAN_CLI_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)  # the library's shlibs file
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
endif()
include(CPack)

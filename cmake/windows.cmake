# zqsound.dll on the platform's own wave services (winmm), with the GCC and C++ runtimes linked
# in, so that it needs system DLLs only.
set(ZQ_STATIC_RUNTIME -static -static-libgcc -static-libstdc++)

add_library(zqsound SHARED src/frame/dllmain.cpp src/wave/win32/services.cpp src/frame/zqsound.def)
target_link_libraries(zqsound PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,zq_core>" winmm zq_warnings)
target_compile_options(zqsound PRIVATE -fno-exceptions -fno-rtti)
# The linker's own import library is not shipped (see below); hosts link with libzqsound.dll.a.
set_target_properties(zqsound PROPERTIES PREFIX "" IMPORT_PREFIX "ld-" IMPORT_SUFFIX ".dll.a")
# Exports come from the module-definition file: plain names, ordinals 1 to 6.
target_link_options(zqsound PRIVATE ${ZQ_STATIC_RUNTIME} -Wl,--enable-stdcall-fixup -Wl,--kill-at)

# Import libraries. On 32-bit x86 a compiler calls the stdcall functions by their decorated names
# (_ZQ_SoundOutOpen@20); dlltool's -k maps those to the plain exports. libzqsound.dll.a is for
# MinGW linkers, zqsound.lib for MSVC-style ones.
find_program(ZQ_DLLTOOL NAMES llvm-dlltool-14 llvm-dlltool REQUIRED)
string(REGEX REPLACE "g\\+\\+(-posix)?$" "dlltool" ZQ_GNU_DLLTOOL "${CMAKE_CXX_COMPILER}")
if(CMAKE_SYSTEM_PROCESSOR STREQUAL "x86")
  set(_zq_def_text "LIBRARY zqsound.dll\nEXPORTS\n")
  foreach(entry "ZQ_SoundInClose@0 @1" "ZQ_SoundInOpen@20 @2" "ZQ_SoundOutClearBuf@0 @3"
                "ZQ_SoundOutClose@0 @4" "ZQ_SoundOutOpen@20 @5" "ZQ_SoundOutSetData@8 @6")
    string(APPEND _zq_def_text "  ${entry}\n")
  endforeach()
  file(WRITE ${CMAKE_BINARY_DIR}/zqsound-decorated.def "${_zq_def_text}")
  set(_zq_msvc_def ${CMAKE_BINARY_DIR}/zqsound-decorated.def)
  set(_zq_kill_at -k)
else()
  set(_zq_msvc_def ${PROJECT_SOURCE_DIR}/src/frame/zqsound.def)
  set(_zq_kill_at)
endif()
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/zqsound.lib ${CMAKE_BINARY_DIR}/libzqsound.dll.a
  COMMAND ${ZQ_DLLTOOL} -m ${ZQ_DLLTOOL_MACHINE} -d ${_zq_msvc_def} -l ${CMAKE_BINARY_DIR}/zqsound.lib ${_zq_kill_at}
  COMMAND ${ZQ_GNU_DLLTOOL} -d ${_zq_msvc_def} -D zqsound.dll -l ${CMAKE_BINARY_DIR}/libzqsound.dll.a ${_zq_kill_at}
  DEPENDS ${_zq_msvc_def} VERBATIM)
add_custom_target(zqsound_import_libs ALL DEPENDS ${CMAKE_BINARY_DIR}/zqsound.lib)
add_dependencies(zqsound_import_libs zqsound)
add_library(zqsound_import INTERFACE)
target_link_libraries(zqsound_import INTERFACE ${CMAKE_BINARY_DIR}/libzqsound.dll.a)
target_include_directories(zqsound_import INTERFACE ${PROJECT_SOURCE_DIR}/include)
add_dependencies(zqsound_import zqsound_import_libs)
configure_file(src/frame/zqsound.def ${CMAKE_BINARY_DIR}/zqsound.def COPYONLY)

# The command-line host.
add_executable(zqsound_cli tools/zqsound.cpp tools/wav.cpp)
set_target_properties(zqsound_cli PROPERTIES OUTPUT_NAME zqsound)
target_link_libraries(zqsound_cli PRIVATE zqsound_import zq_cli11 zq_warnings)
target_compile_definitions(zqsound_cli PRIVATE ZQ_VERSION="${PROJECT_VERSION}")
target_link_options(zqsound_cli PRIVATE ${ZQ_STATIC_RUNTIME})

if(EXISTS ${PROJECT_SOURCE_DIR}/tests/windows/CMakeLists.txt)
  add_subdirectory(tests/windows)
endif()

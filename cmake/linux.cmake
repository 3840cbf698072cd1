# libzqsound.so: the streams over the wave services on ALSA.
find_package(PkgConfig REQUIRED)
pkg_check_modules(ALSA REQUIRED IMPORTED_TARGET alsa)
# The sound servers' client libraries are loaded at run time, where they are installed: only
# their headers are needed to build.
pkg_check_modules(PULSE REQUIRED libpulse)
pkg_check_modules(PIPEWIRE REQUIRED libpipewire-0.3)
find_package(Threads REQUIRED)

# The wave services on ALSA: in the library, and in the desktop tests that drive them directly.
add_library(zq_wave_alsa OBJECT
  src/wave/linux/stream.cpp
  src/wave/linux/pipewire.cpp
  src/wave/linux/pulse.cpp
  src/wave/linux/alsa.cpp
  src/wave/linux/alsa_pcm.cpp
  src/wave/linux/wave_calls.cpp
  src/wave/linux/services.cpp
  src/wave/linux/verbose.cpp)
target_include_directories(zq_wave_alsa PUBLIC include src)
target_include_directories(zq_wave_alsa SYSTEM PRIVATE ${PULSE_INCLUDE_DIRS} ${PIPEWIRE_INCLUDE_DIRS})
target_compile_definitions(zq_wave_alsa PRIVATE ZQSOUND_BUILDING)
target_link_libraries(zq_wave_alsa PUBLIC PkgConfig::ALSA Threads::Threads ${CMAKE_DL_LIBS}
                                   PRIVATE zq_warnings)
set_target_properties(zq_wave_alsa PROPERTIES POSITION_INDEPENDENT_CODE ON
                                              CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)

add_library(zqsound SHARED $<TARGET_OBJECTS:zq_wave_alsa>)
target_link_libraries(zqsound PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,zq_core>" PkgConfig::ALSA
                                      Threads::Threads ${CMAKE_DL_LIBS} zq_warnings)
target_include_directories(zqsound PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
                                          $<INSTALL_INTERFACE:include>)
set_target_properties(zqsound PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON
                                         VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR}
                                         LINK_DEPENDS ${PROJECT_SOURCE_DIR}/src/frame/zqsound.map)
target_link_options(zqsound PRIVATE -Wl,--version-script=${PROJECT_SOURCE_DIR}/src/frame/zqsound.map
                                    -Wl,--no-undefined)

# The command-line host, on the six exports only.
if(EXISTS ${PROJECT_SOURCE_DIR}/tools/zqsound.cpp)
  add_executable(zqsound_cli tools/zqsound.cpp tools/wav.cpp)
  set_target_properties(zqsound_cli PROPERTIES OUTPUT_NAME zqsound)
  target_link_libraries(zqsound_cli PRIVATE zqsound zq_cli11 zq_warnings)
  target_compile_definitions(zqsound_cli PRIVATE ZQ_VERSION="${PROJECT_VERSION}")
endif()

add_executable(zqsound_demo tools/demo.cpp tools/wav.cpp)
set_target_properties(zqsound_demo PROPERTIES OUTPUT_NAME zqsound-demo)
target_link_libraries(zqsound_demo PRIVATE zqsound zq_warnings)

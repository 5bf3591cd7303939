# The audio layer (platform/audio.h) on PulseAudio.
pkg_check_modules(LIBPULSE REQUIRED IMPORTED_TARGET libpulse)
add_library(tovelin_platform_audio STATIC ${CMAKE_CURRENT_LIST_DIR}/pulse_audio.cpp)
target_include_directories(tovelin_platform_audio PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(tovelin_platform_audio PUBLIC tovelin_core PRIVATE PkgConfig::LIBPULSE)

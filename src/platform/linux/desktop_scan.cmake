pkg_check_modules(XCB REQUIRED IMPORTED_TARGET xcb xcb-res)

# Processes from /proc, windows over the X protocol (XCB: errors come back per request, so a
# window that vanishes mid-scan is simply left out).
add_library(tovelin_desktop_scan STATIC ${CMAKE_CURRENT_LIST_DIR}/desktop_scan_linux.cpp)
target_include_directories(tovelin_desktop_scan PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(tovelin_desktop_scan PUBLIC tovelin_core PRIVATE PkgConfig::XCB)

tovelin_add_test(NAME tovelin_desktop_scan_tests
                 SOURCES ${CMAKE_CURRENT_LIST_DIR}/desktop_scan_test.cpp
                 LIBS tovelin_desktop_scan)

# The tests that read the display's window list take turns: one of them writes the root
# window's stacking list, which every window snapshot reads.
pkg_check_modules(XCB_TESTS REQUIRED IMPORTED_TARGET xcb)
tovelin_add_test(NAME tovelin_desktop_scan_x11_tests
                 SOURCES ${CMAKE_CURRENT_LIST_DIR}/desktop_scan_x11_test.cpp
                 LIBS tovelin_desktop_scan PkgConfig::XCB_TESTS
                 LABELS x11
                 PROPERTIES RESOURCE_LOCK tovelin_x11_window_list)
tovelin_use_x_window_client(tovelin_desktop_scan_x11_tests)

# The toolkit's colour scheme following the desktop's, on a private session bus with a settings
# portal of the test's own.
if(TOVELIN_BUILD_APP)
  pkg_check_modules(APPEARANCE_TESTS REQUIRED IMPORTED_TARGET gtk+-3.0)
  tovelin_add_test(NAME tovelin_appearance_tests
                   SOURCES ${CMAKE_CURRENT_LIST_DIR}/appearance_test.cpp
                   LIBS tovelin_platform_appearance PkgConfig::APPEARANCE_TESTS
                   LABELS x11)
endif()

# The key-file protector and the program's protector without a Secret Service: no daemon needed.
tovelin_add_test(NAME tovelin_data_protection_tests
                 SOURCES ${CMAKE_CURRENT_LIST_DIR}/key_file_protector_test.cpp
                         ${CMAKE_CURRENT_LIST_DIR}/user_data_protector_test.cpp
                 LIBS tovelin_platform_data_protection
                 LABELS unit)

# The Secret Service protector against the real gnome-keyring of scripts/with-test-services. The
# cases share that keyring (one of them locks it), so they run one at a time.
pkg_check_modules(TOVELIN_TEST_LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
tovelin_add_test(NAME tovelin_secret_service_tests
                 SOURCES ${CMAKE_CURRENT_LIST_DIR}/secret_service_protector_test.cpp
                         ${CMAKE_CURRENT_LIST_DIR}/keyring_control.cpp
                 LIBS tovelin_platform_data_protection PkgConfig::TOVELIN_TEST_LIBSECRET
                 LABELS keyring
                 PROPERTIES RESOURCE_LOCK test_keyring)

# The key-file protector and the program's protector without a Secret Service: no daemon needed.
tovelin_add_test(NAME tovelin_data_protection_tests
                 SOURCES ${CMAKE_CURRENT_LIST_DIR}/key_file_protector_test.cpp
                         ${CMAKE_CURRENT_LIST_DIR}/user_data_protector_test.cpp
                 LIBS tovelin_platform_data_protection
                 LABELS unit)

tovelin_add_test(NAME tovelin_window_commands_tests
                 SOURCES ${CMAKE_CURRENT_LIST_DIR}/window_commands_test.cpp
                 LIBS tovelin_commands)

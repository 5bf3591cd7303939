tovelin_add_test(NAME tovelin_sync_settings_command_tests
                 SOURCES ${CMAKE_CURRENT_LIST_DIR}/sync_commands_test.cpp
                         ${CMAKE_CURRENT_LIST_DIR}/settings_commands_test.cpp
                 LIBS tovelin_commands)

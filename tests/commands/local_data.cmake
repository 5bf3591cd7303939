tovelin_add_test(NAME tovelin_local_data_tests
                 SOURCES ${CMAKE_CURRENT_LIST_DIR}/recovery_commands_test.cpp
                         ${CMAKE_CURRENT_LIST_DIR}/storage_commands_test.cpp
                         ${CMAKE_CURRENT_LIST_DIR}/import_commands_test.cpp
                         ${CMAKE_CURRENT_LIST_DIR}/tampered_data_test.cpp
                 LIBS tovelin_commands tovelin_platform_data_protection)

# The same commands while a recording runs, on the recording driver.
tovelin_add_test(NAME tovelin_active_session_tests
                 SOURCES ${CMAKE_CURRENT_LIST_DIR}/active_session_test.cpp
                 LIBS tovelin_recording_driver)

# A recording of real audio killed with SIGKILL, and the recovery at the next start.
tovelin_add_test(NAME tovelin_recording_crash_tests
                 SOURCES ${CMAKE_CURRENT_LIST_DIR}/recording_crash_test.cpp
                 LIBS tovelin_recording_driver tovelin_ogg_oracle
                 LABELS pulse
                 RESOURCE_LOCK pulse_daemon)

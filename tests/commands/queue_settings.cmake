# The sync queue, settings, secure settings and meeting cache commands over a real store; attach
# of the running recording on the scripted audio backend (the driver is declared in recording.cmake).
tovelin_add_test(NAME tovelin_sync_settings_command_tests
                 SOURCES ${CMAKE_CURRENT_LIST_DIR}/sync_commands_test.cpp
                         ${CMAKE_CURRENT_LIST_DIR}/settings_commands_test.cpp
                         ${CMAKE_CURRENT_LIST_DIR}/attach_recording_test.cpp
                 LIBS tovelin_commands tovelin_recording_driver)

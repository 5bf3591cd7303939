# The program's life cycle without a display: the start-up rules.
tovelin_add_test(NAME tovelin_lifecycle_unit_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/startup_rules_test.cpp
  LIBS tovelin_shell_lifecycle)

# Start-up and the window events on a real store, key file and data directory.
tovelin_add_test(NAME tovelin_startup_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/startup_test.cpp ${CMAKE_CURRENT_LIST_DIR}/window_events_test.cpp
  LIBS tovelin_shell_lifecycle)

# The program under Xvfb and the private session bus.
if(TOVELIN_BUILD_APP AND TOVELIN_TEST_HOOKS)
  tovelin_add_test(NAME tovelin_program_e2e_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/program_e2e_test.cpp ${CMAKE_CURRENT_LIST_DIR}/program_quit_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/host_process.cpp ${CMAKE_CURRENT_LIST_DIR}/tray_host_stub.cpp
            ${CMAKE_CURRENT_LIST_DIR}/private_display.cpp
    LIBS tovelin_core PkgConfig::TOVELIN_GIO
    LABELS x11
    # The program keeps its wrapping key in the test keyring, which the keyring tests lock and
    # clear.
    RESOURCE_LOCK test_keyring)
  target_compile_definitions(tovelin_program_e2e_tests PRIVATE
    TOVELIN_SHELL_TEST_HOST="$<TARGET_FILE:tovelin>")
  target_include_directories(tovelin_program_e2e_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR})
  add_dependencies(tovelin_program_e2e_tests tovelin)
endif()

# Closing and quitting while a recording runs, on the scripted audio backend.
tovelin_add_test(NAME tovelin_exit_while_recording_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/exit_while_recording_test.cpp
  LIBS tovelin_shell_lifecycle tovelin_recording_driver)

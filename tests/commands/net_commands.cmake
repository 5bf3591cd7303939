# The HTTP bridge commands through the real dispatcher, against the scripted server on loopback.
tovelin_add_test(NAME tovelin_net_commands_tests
                 SOURCES ${CMAKE_CURRENT_LIST_DIR}/net_commands_test.cpp
                 LIBS tovelin_commands tovelin_net_dev_settings
                 LABELS unit)

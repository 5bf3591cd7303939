tovelin_add_test(NAME tovelin_dispatcher_tests
                 SOURCES ${CMAKE_CURRENT_LIST_DIR}/dispatcher_test.cpp
                         ${CMAKE_CURRENT_LIST_DIR}/worker_pool_test.cpp
                 LIBS tovelin_commands)

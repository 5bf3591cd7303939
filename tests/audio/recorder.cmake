# The recorder: its state table, the stop and suspend procedure on the scripted audio backend.
tovelin_add_test(NAME tovelin_recorder_state_tests
                 SOURCES ${CMAKE_CURRENT_LIST_DIR}/recorder_state_test.cpp
                 LIBS tovelin_audio)

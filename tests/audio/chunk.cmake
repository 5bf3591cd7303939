# The chunk pipeline: sample conversion, chunk streams, the block channel, the chunk writer.
tovelin_add_test(NAME tovelin_sample_convert_tests
                 SOURCES ${CMAKE_CURRENT_LIST_DIR}/sample_convert_test.cpp
                 LIBS tovelin_audio)

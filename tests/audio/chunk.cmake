# The chunk pipeline: sample conversion, chunk streams, the block channel, the chunk writer.
tovelin_add_test(NAME tovelin_sample_convert_tests
                 SOURCES ${CMAKE_CURRENT_LIST_DIR}/sample_convert_test.cpp
                 LIBS tovelin_audio)

# libogg, opusfile and opusinfo read what the pipeline writes; the program itself uses none.
pkg_check_modules(OGG REQUIRED IMPORTED_TARGET ogg)
pkg_check_modules(OPUSFILE REQUIRED IMPORTED_TARGET opusfile)
find_program(TOVELIN_OPUSINFO opusinfo REQUIRED)
add_library(tovelin_ogg_oracle STATIC ${CMAKE_CURRENT_LIST_DIR}/ogg_oracle.cpp)
target_include_directories(tovelin_ogg_oracle PUBLIC ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(tovelin_ogg_oracle PUBLIC PkgConfig::OGG PkgConfig::OPUSFILE)

tovelin_add_test(NAME tovelin_chunk_stream_tests
                 SOURCES ${CMAKE_CURRENT_LIST_DIR}/opus_chunk_stream_test.cpp
                 LIBS tovelin_audio tovelin_ogg_oracle)

tovelin_add_test(NAME tovelin_block_channel_tests
                 SOURCES ${CMAKE_CURRENT_LIST_DIR}/block_channel_test.cpp
                 LIBS tovelin_audio)

tovelin_add_test(NAME tovelin_chunk_writer_tests
                 SOURCES ${CMAKE_CURRENT_LIST_DIR}/chunk_writer_test.cpp
                 LIBS tovelin_audio tovelin_ogg_oracle)

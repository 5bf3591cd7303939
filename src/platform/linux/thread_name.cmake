# Thread names (platform/thread_name.h).
add_library(tovelin_platform_thread STATIC ${CMAKE_CURRENT_LIST_DIR}/thread_name.cpp)
target_include_directories(tovelin_platform_thread PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(tovelin_platform_thread PUBLIC Threads::Threads)

add_library(tovelin_thread_name STATIC ${CMAKE_CURRENT_LIST_DIR}/thread_name.cpp)
target_include_directories(tovelin_thread_name PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(tovelin_thread_name PUBLIC Threads::Threads)

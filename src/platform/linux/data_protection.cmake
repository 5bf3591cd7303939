# Data protection for the audio key: the Secret Service (libsecret) with a key-file fallback.
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
add_library(tovelin_platform_data_protection STATIC
            ${CMAKE_CURRENT_LIST_DIR}/wrapped_bytes.cpp
            ${CMAKE_CURRENT_LIST_DIR}/key_file_protector.cpp
            ${CMAKE_CURRENT_LIST_DIR}/secret_service_protector.cpp
            ${CMAKE_CURRENT_LIST_DIR}/user_data_protector.cpp)
target_link_libraries(tovelin_platform_data_protection PUBLIC tovelin_core PRIVATE PkgConfig::LIBSECRET)

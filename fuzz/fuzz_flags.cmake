# The fuzz build (-DTOVELIN_FUZZ=ON, clang): every library is compiled with libFuzzer's coverage
# and with AddressSanitizer and UndefinedBehaviorSanitizer; each target of fuzz/ links libFuzzer
# itself. Nothing but the fuzz targets and the libraries they need is built.
if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "The fuzz build needs clang: -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++")
endif()
set(TOVELIN_BUILD_TESTS OFF CACHE BOOL "" FORCE)
set(TOVELIN_BUILD_APP OFF CACHE BOOL "" FORCE)
set(TOVELIN_BUILD_BENCH OFF CACHE BOOL "" FORCE)
set(TOVELIN_SANITIZE OFF CACHE BOOL "" FORCE)

add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                    -fno-omit-frame-pointer -g)
add_link_options(-fsanitize=address,undefined)
# libstdc++ 12 offers std::expected only when the compiler announces C++20 concepts in full;
# clang implements what <expected> uses but still announces the earlier value.
add_compile_options("$<$<COMPILE_LANGUAGE:CXX>:SHELL:-Wno-builtin-macro-redefined -U__cpp_concepts -D__cpp_concepts=202002L>")
# The warnings are policed by the gcc builds; clang's own set differs and must not stop this one.
add_compile_options(-Wno-error)

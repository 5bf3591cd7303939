# The desktop's appearance (colour scheme, high contrast, title-bar paint) and the routing of
# termination signals to the shell's exit; both live beside the GTK shell.
if(TOVELIN_BUILD_APP)
  add_library(tovelin_platform_appearance STATIC
    ${CMAKE_CURRENT_LIST_DIR}/appearance.cpp
    ${CMAKE_CURRENT_LIST_DIR}/exit_signals.cpp)
  target_link_libraries(tovelin_platform_appearance PUBLIC tovelin_platform_shell
                        PRIVATE PkgConfig::TOVELIN_GTK fmt::fmt)
endif()

# The desktop shell. The pieces that need no display (single instance, autostart entries, the
# event-name rule, the injected page object) always build; the GTK + WebKitGTK shell only with
# TOVELIN_BUILD_APP.
set(TOVELIN_PAGE_OBJECT_JS ${CMAKE_CURRENT_LIST_DIR}/page_object.js)
file(READ ${TOVELIN_PAGE_OBJECT_JS} PAGE_OBJECT_SOURCE)
configure_file(${CMAKE_CURRENT_LIST_DIR}/page_object.cpp.in
               ${CMAKE_CURRENT_BINARY_DIR}/page_object.cpp @ONLY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${TOVELIN_PAGE_OBJECT_JS})

add_library(tovelin_platform_desktop STATIC
  ${CMAKE_CURRENT_LIST_DIR}/single_instance.cpp
  ${CMAKE_CURRENT_LIST_DIR}/autostart.cpp
  ${CMAKE_CURRENT_LIST_DIR}/shell_common.cpp
  ${CMAKE_CURRENT_BINARY_DIR}/page_object.cpp)
target_include_directories(tovelin_platform_desktop PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(tovelin_platform_desktop PUBLIC tovelin_core)

if(TOVELIN_BUILD_APP)
  pkg_check_modules(TOVELIN_GTK REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1
                    dbusmenu-glib-0.4 x11 libnotify)
  add_library(tovelin_platform_shell STATIC
    ${CMAKE_CURRENT_LIST_DIR}/shell_gtk.cpp
    ${CMAKE_CURRENT_LIST_DIR}/shell_dialogs.cpp
    ${CMAKE_CURRENT_LIST_DIR}/shell_tray.cpp
    ${CMAKE_CURRENT_LIST_DIR}/shell_deep_link.cpp
    ${CMAKE_CURRENT_LIST_DIR}/shell_test_hooks.cpp)
  target_link_libraries(tovelin_platform_shell PUBLIC tovelin_platform_desktop
                        PRIVATE tovelin_desktop_scan PkgConfig::TOVELIN_GTK)
  if(TOVELIN_TEST_HOOKS)
    target_compile_definitions(tovelin_platform_shell PRIVATE TOVELIN_TEST_HOOKS=1)
  endif()
endif()

# The recording commands. The driver is a recording program without the web view (store, key,
# recorder, dispatcher, recording shell); the unit tests run it on the scripted audio backend,
# the pulse tests on the private PulseAudio daemon of the test services.
add_library(tovelin_recording_driver STATIC ${CMAKE_CURRENT_LIST_DIR}/recording_driver.cpp)
target_include_directories(tovelin_recording_driver PUBLIC ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(tovelin_recording_driver PUBLIC tovelin_commands tovelin_test_support
                                                      GTest::gtest)

tovelin_add_test(NAME tovelin_recording_commands_tests
                 SOURCES ${CMAKE_CURRENT_LIST_DIR}/recording_commands_test.cpp
                 LIBS tovelin_recording_driver)

tovelin_add_test(NAME tovelin_recording_pulse_tests
                 SOURCES ${CMAKE_CURRENT_LIST_DIR}/recording_pulse_test.cpp
                 LIBS tovelin_recording_driver tovelin_ogg_oracle
                 LABELS pulse
                 RESOURCE_LOCK pulse_daemon)

# The capture code: against the scripted fake backend (unit) and the private PulseAudio daemon.
tovelin_add_test(NAME capture_callbacks_test
                 SOURCES ${CMAKE_CURRENT_LIST_DIR}/capture_callbacks_test.cpp
                 LIBS tovelin_audio)
tovelin_add_test(NAME capture_thread_test
                 SOURCES ${CMAKE_CURRENT_LIST_DIR}/capture_thread_test.cpp
                 LIBS tovelin_audio)
tovelin_add_test(NAME audio_devices_test
                 SOURCES ${CMAKE_CURRENT_LIST_DIR}/devices_test.cpp
                 LIBS tovelin_audio)
tovelin_add_test(NAME pulse_capture_test
                 SOURCES ${CMAKE_CURRENT_LIST_DIR}/pulse_capture_test.cpp
                 LIBS tovelin_audio
                 LABELS pulse
                 RESOURCE_LOCK pulse_daemon)

# The capture code: against the scripted fake backend (unit) and the private PulseAudio daemon.
tovelin_add_test(NAME capture_callbacks_test
                 SOURCES ${CMAKE_CURRENT_LIST_DIR}/capture_callbacks_test.cpp
                 LIBS tovelin_audio)

# The audio layer against the private PulseAudio daemon of scripts/services/30-pulse.sh.
tovelin_add_test(NAME pulse_audio_test
                 SOURCES ${CMAKE_CURRENT_LIST_DIR}/pulse_audio_test.cpp
                 LIBS tovelin_platform_audio
                 LABELS pulse
                 RESOURCE_LOCK pulse_daemon)

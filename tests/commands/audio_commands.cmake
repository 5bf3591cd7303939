#The audio commands through the dispatcher : argument handling(unit) and the real daemon.
tovelin_add_test(NAME audio_commands_test SOURCES ${CMAKE_CURRENT_LIST_DIR} /
                 audio_commands_test.cpp LIBS tovelin_commands)
    tovelin_add_test(
        NAME audio_commands_pulse_test SOURCES ${CMAKE_CURRENT_LIST_DIR} /
        audio_commands_pulse_test.cpp LIBS tovelin_commands LABELS pulse RESOURCE_LOCK pulse_daemon)

# The sync path against the running stand-in of the product service. with-standin takes the
# stand-in lock, starts it on its ports with this build's test authority and names, runs the
# binary and stops it; the stages pass quickly so the meeting reaches ready within seconds.
add_executable(tovelin_standin_roundtrip_tests ${CMAKE_CURRENT_LIST_DIR}/standin_roundtrip_test.cpp)
target_include_directories(tovelin_standin_roundtrip_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(tovelin_standin_roundtrip_tests PRIVATE tovelin_test_support GTest::gtest_main
                      tovelin_commands tovelin_audio tovelin_net_dev_settings)
string(REPLACE ";" "," TOVELIN_STANDIN_TEST_NAMES "${TOVELIN_DEV_LOOPBACK_NAMES}")
add_test(NAME tovelin_standin_roundtrip_tests
         COMMAND ${CMAKE_COMMAND} -E env
                 TOVELIN_STANDIN_PKI_DIR=${TOVELIN_DEV_PKI_DIR}
                 TOVELIN_STANDIN_PKI_NAMES=${TOVELIN_STANDIN_TEST_NAMES}
                 TOVELIN_STANDIN_STAGE_MS=100
                 TOVELIN_STANDIN_LOCK_WAIT=600
                 ${CMAKE_SOURCE_DIR}/tools/service-standin/with-standin
                 $<TARGET_FILE:tovelin_standin_roundtrip_tests>)
set_tests_properties(tovelin_standin_roundtrip_tests PROPERTIES LABELS standin TIMEOUT 900
                     RESOURCE_LOCK tovelin_standin)

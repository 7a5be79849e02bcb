# Sound capture against a private PulseAudio server (tests/support/pulse_fixture.h).
if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/test_paWrapper.cpp)
  plx_add_test(paWrapper_tests SOURCES test_paWrapper.cpp TIMEOUT 300 LABELS audio)
endif()
if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/test_AudCapture.cpp)
  plx_add_test(AudCapture_tests SOURCES test_AudCapture.cpp TIMEOUT 300 LABELS audio)
endif()

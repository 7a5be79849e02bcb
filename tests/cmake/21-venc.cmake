# Encoder wrapper, encoder thread and recorder.
plx_add_test(h264enc_tests SOURCES test_H264Enc.cpp)
if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/test_VidEncoder.cpp)
  plx_add_test(VidEncoder_tests SOURCES test_VidEncoder.cpp TIMEOUT 300)
  # the test fails chosen allocations and thread creations through wrappers
  target_link_options(VidEncoder_tests PRIVATE -Wl,--wrap=calloc -Wl,--wrap=pthread_create)
endif()
if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/test_VidRecord.cpp)
  plx_add_test(VidRecord_tests SOURCES test_VidRecord.cpp TIMEOUT 300 LABELS xvfb)
  # the test fails chosen thread creations through a pthread_create wrapper
  target_link_options(VidRecord_tests PRIVATE -Wl,--wrap=pthread_create)
endif()

# The system as a user gets it: the stand-in receiver's mDNS announcement, the install script,
# and the installed program driven through its window.
if(TARGET plx_receiver)
  plx_add_test(announce_tests SOURCES test_announce.cpp LIBS plx_receiver NETNS TIMEOUT 180)
  add_dependencies(announce_tests test_receiver)
  target_compile_definitions(announce_tests PRIVATE
                             TEST_RECEIVER_PROGRAM="$<TARGET_FILE:test_receiver>")
endif()

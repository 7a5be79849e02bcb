# Control channel: socket layer, control messages, stand-in receiver.
plx_add_test(tcpsocket_tests SOURCES test_tcpsocket.cpp NETNS TIMEOUT 120)
plx_add_test(ctrlmsg_tests SOURCES test_ctrlmsg.cpp TIMEOUT 60)
plx_add_fuzz(fuzz_tcpsocket SOURCES fuzz/fuzz_tcpsocket.cpp
             CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus_tcpsocket)
if(TARGET plx_receiver)
  plx_add_test(receiver_tests SOURCES test_receiver.cpp LIBS plx_receiver NETNS TIMEOUT 180)
endif()

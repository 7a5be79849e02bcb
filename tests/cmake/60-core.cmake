# Sender core: settings file, whole-file replacement, text fields and the core itself. The
# core is one per process and uses fixed ports, so its tests run in groups, each a binary of
# its own in a network namespace of its own.
plx_add_test(about_config_tests SOURCES test_about_config.cpp TIMEOUT 60)
plx_add_test(atomicfile_tests SOURCES test_atomicfile.cpp TIMEOUT 60)
plx_add_test(textfield_tests SOURCES test_textfield.cpp TIMEOUT 60)
if(TARGET plx_receiver)
  plx_add_test(corvelin_unit_tests SOURCES test_Corvelin.cpp LIBS plx_receiver TIMEOUT 60)
  target_compile_definitions(corvelin_unit_tests PRIVATE CORVELIN_TEST_GROUP=1)
  plx_add_test(corvelin_cast_tests SOURCES test_Corvelin.cpp LIBS plx_receiver NETNS TIMEOUT 300)
  target_compile_definitions(corvelin_cast_tests PRIVATE CORVELIN_TEST_GROUP=2)
  plx_add_test(corvelin_link_tests SOURCES test_Corvelin.cpp LIBS plx_receiver NETNS TIMEOUT 300)
  target_compile_definitions(corvelin_link_tests PRIVATE CORVELIN_TEST_GROUP=3)
  plx_add_test(corvelin_stress_tests SOURCES test_Corvelin.cpp LIBS plx_receiver NETNS
               TIMEOUT 600)
  target_compile_definitions(corvelin_stress_tests PRIVATE CORVELIN_TEST_GROUP=4)
  plx_add_test(corvelin_flood_tests SOURCES test_Corvelin.cpp LIBS plx_receiver NETNS TIMEOUT 400)
  target_compile_definitions(corvelin_flood_tests PRIVATE CORVELIN_TEST_GROUP=5)
  plx_add_test(corvelin_keepalive_tests SOURCES test_Corvelin.cpp LIBS plx_receiver NETNS
               TIMEOUT 600)
  target_compile_definitions(corvelin_keepalive_tests PRIVATE CORVELIN_TEST_GROUP=6)
endif()

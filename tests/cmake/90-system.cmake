# The system as a user gets it: the stand-in receiver's mDNS announcement, the install script,
# and the installed program driven through its window.
if(TARGET plx_receiver)
  plx_add_test(announce_tests SOURCES test_announce.cpp LIBS plx_receiver NETNS TIMEOUT 180)
  add_dependencies(announce_tests test_receiver)
  target_compile_definitions(announce_tests PRIVATE
                             TEST_RECEIVER_PROGRAM="$<TARGET_FILE:test_receiver>")
endif()

# run.sh into a temporary base folder; it builds a release of its own (kept beside this build,
# so later runs are incremental). The script is the same in every build: normal build only.
if(PLX_SANITIZE STREQUAL "none")
  add_test(NAME install_tests
           COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/test_install.sh ${PROJECT_SOURCE_DIR}
                   ${PROJECT_BINARY_DIR}/install-test-release ${PROJECT_BINARY_DIR})
  set_tests_properties(install_tests PROPERTIES TIMEOUT 1800 LABELS system)
endif()

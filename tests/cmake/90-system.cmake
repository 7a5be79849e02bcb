# The system as a user gets it: the stand-in receiver's mDNS announcement, the install script,
# and the installed program driven through its window.
if(TARGET plx_receiver)
  plx_add_test(announce_tests SOURCES test_announce.cpp LIBS plx_receiver NETNS TIMEOUT 180)
  add_dependencies(announce_tests test_receiver)
  target_compile_definitions(announce_tests PRIVATE
                             TEST_RECEIVER_PROGRAM="$<TARGET_FILE:test_receiver>")
endif()

# run.sh into a temporary base folder, from a temporary copy of the source that another user
# owns; it builds a release of its own there. The script is the same in every build: normal
# build only.
if(PLX_SANITIZE STREQUAL "none")
  add_test(NAME install_tests
           COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/test_install.sh ${PROJECT_SOURCE_DIR}
                   ${PROJECT_BINARY_DIR})
  set_tests_properties(install_tests PROPERTIES TIMEOUT 1800 LABELS system)
endif()

# The installed program driven through its window by xdotool, casting to the stand-in receiver
# found by mDNS (the program and the receiver in two namespaces joined by a veth pair).
# Normal build only: it drives the real program end to end; the sanitizer builds check the
# same code through the unit and core tests.
if(TARGET plorimax AND TARGET plx_receiver AND PLX_SANITIZE STREQUAL "none")
  plx_add_test(e2e_tests SOURCES test_e2e.cpp LIBS plx_receiver NETNS TIMEOUT 900 LABELS e2e)
  add_dependencies(e2e_tests plorimax plx_translations)
  target_compile_definitions(e2e_tests PRIVATE
                             PLX_PROGRAM="$<TARGET_FILE:plorimax>"
                             PLX_QM_DIR="${PLX_QM_DIR}"
                             PLX_SOURCE="${PROJECT_SOURCE_DIR}"
                             PLX_E2E_DIR="${PROJECT_BINARY_DIR}/e2e")
endif()

# The program as a process ended from outside (signals, a kill) while it casts to a typed
# address; the whole test in a network namespace of its own, the program on a private Xvfb.
if(TARGET plorimax AND TARGET plx_receiver)
  plx_add_test(program_end_tests SOURCES test_program_end.cpp LIBS plx_receiver NETNS TIMEOUT 600
               LABELS system)
  add_dependencies(program_end_tests plorimax)
  target_compile_definitions(program_end_tests PRIVATE PLX_PROGRAM="$<TARGET_FILE:plorimax>")
endif()

# Two unprivileged users sharing a base folder: code planted by one never runs in the other's
# program, nothing at the three file paths blocks a start or is trusted, nothing planted where
# Qt would look beside the window's document (started in that folder) or beside the icon (on a
# scaled screen) shows or blocks a start, the writer and the lock hold for another user too.
# The installed program on a private Xvfb, each start in a network namespace of its own; the
# normal and ASan builds.
if(TARGET plorimax AND NOT PLX_SANITIZE STREQUAL "tsan")
  find_package(Qt5 REQUIRED COMPONENTS Core)
  get_target_property(_moc Qt5::moc IMPORTED_LOCATION)
  add_test(NAME shared_folder_tests
           COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/test_shared_folder.sh $<TARGET_FILE:plorimax>
                   ${PLX_QM_DIR} ${PROJECT_SOURCE_DIR}/qml/plorimax.ico ${_moc}
                   ${CMAKE_CURRENT_SOURCE_DIR})
  set_tests_properties(shared_folder_tests PROPERTIES TIMEOUT 900 LABELS system)
endif()

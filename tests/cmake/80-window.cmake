# The window documents, driven with Qt Quick Test against the real types, the real core and
# the stand-in receiver. One binary; each test file runs as a process of its own (one QML
# engine, one language switcher and one core per process), in a network namespace of its own.
# Qt itself is not built with ThreadSanitizer, so these run in the normal and ASan builds.
if(TARGET plx_app AND TARGET plx_receiver AND NOT PLX_SANITIZE STREQUAL "tsan")
  find_package(Qt5 REQUIRED COMPONENTS Core Gui Qml Quick QuickControls2 QuickTest Network)

  add_executable(window_tests qml/window_test_main.cpp ${PROJECT_SOURCE_DIR}/qml/qml.qrc)
  set_target_properties(window_tests PROPERTIES AUTOMOC ON AUTORCC ON)
  target_link_libraries(window_tests PRIVATE plx_app plx_receiver plx_testsupport
                        Qt5::QuickTest Qt5::QuickControls2 Qt5::Network)
  target_compile_definitions(window_tests PRIVATE
    QUICK_TEST_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}/qml" PLX_QM_DIR="${PLX_QM_DIR}"
    PLX_QML_DIR="${PROJECT_SOURCE_DIR}/qml")
  add_dependencies(window_tests plx_translations)

  # Qt is built without frame pointers: whole stacks for the suppressions to match
  set(_window_env "QT_QUICK_BACKEND=software"
      "LSAN_OPTIONS=fast_unwind_on_malloc=0:suppressions=${CMAKE_CURRENT_SOURCE_DIR}/qml/lsan_window.supp")
  # window_add_test(name file.qml [PLATFORM offscreen|xcb] [ENV var=value ...])
  #   xcb puts the windows on the binary's own Xvfb (the offscreen platform cannot picture a
  #   window); offscreen is the default.
  function(window_add_test name file)
    cmake_parse_arguments(W "" "PLATFORM" "ENV" ${ARGN})
    if(NOT W_PLATFORM)
      set(W_PLATFORM offscreen)
    endif()
    add_test(NAME ${name}
             COMMAND window_tests -input ${CMAKE_CURRENT_SOURCE_DIR}/qml/${file})
    set_tests_properties(${name} PROPERTIES TIMEOUT 300 LABELS window
                         ENVIRONMENT "QT_QPA_PLATFORM=${W_PLATFORM};${_window_env};${W_ENV}")
  endfunction()

  window_add_test(window_main_tests tst_main.qml ENV LC_ALL=en_US.UTF-8)
  window_add_test(window_cast_tests tst_cast.qml ENV LC_ALL=en_US.UTF-8)
  window_add_test(window_chinese_tests tst_chinese.qml ENV LC_ALL=zh_CN.UTF-8)
  # pictures of the window in its main states, in English and in Chinese, in the build tree
  # libxkbcommon-x11 (under Qt's xcb platform) hands strndup a text without its end, which
  # strict string checks report although strndup reads no further than told
  set(_xcb_asan "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:strict_string_checks=0")
  window_add_test(window_shots_en tst_shots.qml PLATFORM xcb
                  ENV LC_ALL=en_US.UTF-8 ${_xcb_asan}
                      PLX_WINDOW_SHOTS=${PROJECT_BINARY_DIR}/window-shots/en)
  window_add_test(window_shots_zh tst_shots.qml PLATFORM xcb
                  ENV LC_ALL=zh_CN.UTF-8 ${_xcb_asan}
                      PLX_WINDOW_SHOTS=${PROJECT_BINARY_DIR}/window-shots/zh)
endif()

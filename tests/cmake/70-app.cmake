# The window program's types and the program itself, tested with QtTest: headless (offscreen
# platform, software Qt Quick), against the real core, the stand-in receiver and real mDNS,
# each binary that casts, searches or starts the program in a network namespace of its own.
if(TARGET plx_app)
  find_package(Qt5 REQUIRED COMPONENTS Core Gui Qml Quick Test)

  # plx_add_qt_test(name SOURCES a.cpp ... [LIBS ...] [TIMEOUT s]); the sources hold main.
  function(plx_add_qt_test name)
    cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
    add_executable(${name} ${T_SOURCES})
    set_target_properties(${name} PROPERTIES AUTOMOC ON)
    target_link_libraries(${name} PRIVATE plx_app plx_testsupport Qt5::Test ${T_LIBS})
    target_compile_definitions(${name} PRIVATE PLX_QM_DIR="${PLX_QM_DIR}")
    add_dependencies(${name} plx_translations)
    add_test(NAME ${name} COMMAND ${name})
    if(NOT T_TIMEOUT)
      set(T_TIMEOUT 300)
    endif()
    # allocations of Qt's offscreen platform and of D-Bus that live until exit are not ours
    set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS app
      ENVIRONMENT "PLX_SOURCE_DIR=${PROJECT_SOURCE_DIR};QT_QPA_PLATFORM=offscreen;QT_QUICK_BACKEND=software;LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_SOURCE_DIR}/lsan_app.supp")
  endfunction()

  plx_add_qt_test(DeviceCtl_tests SOURCES test_DeviceCtl.cpp LIBS plx_receiver TIMEOUT 180)
  plx_add_qt_test(DeviceListModel_tests SOURCES test_DeviceListModel.cpp LIBS plx_receiver
                  TIMEOUT 300)
  plx_add_qt_test(TranslateController_tests SOURCES test_TranslateController.cpp TIMEOUT 120)
  plx_add_qt_test(IpAddress_tests SOURCES test_IpAddress.cpp TIMEOUT 60)
  plx_add_qt_test(plorimax_tests SOURCES test_main.cpp TIMEOUT 300)
  target_compile_definitions(plorimax_tests PRIVATE PLX_PLORIMAX="$<TARGET_FILE:plorimax>")
  add_dependencies(plorimax_tests plorimax)

  if(PLX_SANITIZE STREQUAL "tsan")
    # Work crosses threads here through Qt's event queue (the core's callbacks, the search's
    # end, QThread's own teardown) and the QML engine's loader thread, all behind Qt's
    # uninstrumented locks: ThreadSanitizer reports Qt's hand-overs, not ours. These run in
    # the normal and ASan builds; the holder and the program tests run here too.
    set_tests_properties(DeviceCtl_tests DeviceListModel_tests TranslateController_tests
                         PROPERTIES DISABLED TRUE)
  endif()
endif()

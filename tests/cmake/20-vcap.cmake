# Capture half of the video pipeline: resolution, frame queue, screen grabber, capture thread.

# The Xvfb fixture makes test cursors through the RENDER extension.
pkg_check_modules(XCBRENDER REQUIRED IMPORTED_TARGET xcb-render)
target_link_libraries(plx_testsupport PUBLIC PkgConfig::XCBRENDER)

plx_add_test(resolution_tests SOURCES test_resolution.cpp)
plx_add_test(queuepool_tests SOURCES test_queuepool.cpp)
plx_add_test(XcbWrapper_tests SOURCES test_XcbWrapper.cpp)
plx_add_test(VidCapture_tests SOURCES test_VidCapture.cpp)

plx_add_test(trace_tests SOURCES test_trace.cpp)

# Receiver discovery (mDNS only inside private network namespaces), the JSON mapper and the
# receiver-list file.
plx_add_test(DeviceSearch_tests SOURCES test_DeviceSearch.cpp NETNS TIMEOUT 120)
# the names test makes avahi refuse resolvers through a wrapper
target_link_options(DeviceSearch_tests PRIVATE -Wl,--wrap=avahi_s_service_resolver_new)
# The cases with a second namespace run as a test of their own, in parallel with the others.
set_property(TEST DeviceSearch_tests APPEND PROPERTY ENVIRONMENT "GTEST_FILTER=DeviceSearch.*")
add_test(NAME DeviceSearch_peer_tests COMMAND DeviceSearch_tests)
set_tests_properties(DeviceSearch_peer_tests PROPERTIES TIMEOUT 120
                     ENVIRONMENT "PLX_SOURCE_DIR=${PROJECT_SOURCE_DIR};GTEST_FILTER=DeviceSearchPeer.*")
plx_add_test(JsonMapper_tests SOURCES test_JsonMapper.cpp)
plx_add_test(DeviceList_tests SOURCES test_DeviceList.cpp)
plx_add_fuzz(fuzz_DeviceList SOURCES fuzz/fuzz_DeviceList.cpp
             CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus_DeviceList)

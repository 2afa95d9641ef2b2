target_sources(tessel_hub PRIVATE ${CMAKE_CURRENT_LIST_DIR}/url.cpp ${CMAKE_CURRENT_LIST_DIR}/connection.cpp)
target_link_libraries(tessel_hub PUBLIC PkgConfig::IDN2 OpenSSL::SSL OpenSSL::Crypto)

if(CATKIN_ENABLE_TESTING)
  tessel_test_executable(hub_url_test ${CMAKE_CURRENT_LIST_DIR}/test/url_test.cpp
                         ${CMAKE_CURRENT_LIST_DIR}/test/retry_pause_test.cpp)
  target_link_libraries(hub_url_test PRIVATE tessel_hub GTest::gtest_main)
  target_compile_options(hub_url_test PRIVATE ${TESSEL_WARNINGS})
  gtest_discover_tests(hub_url_test)
endif()

if(CATKIN_ENABLE_TESTING)
  tessel_test_executable(hub_connection_test ${CMAKE_CURRENT_LIST_DIR}/test/connection_test.cpp
                                            ${CMAKE_CURRENT_LIST_DIR}/test/connection_test_hub.cpp)
  target_link_libraries(hub_connection_test PRIVATE tessel_hub GTest::gtest_main)
  target_compile_options(hub_connection_test PRIVATE ${TESSEL_WARNINGS})
  gtest_discover_tests(hub_connection_test DISCOVERY_TIMEOUT 30)

  # Built only by name: catkin_make connection_bench.
  find_package(benchmark REQUIRED)
  add_executable(connection_bench EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/test/connection_bench.cpp
                                                   ${CMAKE_CURRENT_LIST_DIR}/test/connection_test_hub.cpp)
  target_link_libraries(connection_bench PRIVATE tessel_hub benchmark::benchmark)
  target_compile_options(connection_bench PRIVATE ${TESSEL_WARNINGS})
endif()

target_sources(tessel_bridge_core PRIVATE ${CMAKE_CURRENT_LIST_DIR}/loop.cpp ${CMAKE_CURRENT_LIST_DIR}/hub_items.cpp
                                          ${CMAKE_CURRENT_LIST_DIR}/sending.cpp ${CMAKE_CURRENT_LIST_DIR}/counters.cpp
                                          ${CMAKE_CURRENT_LIST_DIR}/accounting.cpp ${CMAKE_CURRENT_LIST_DIR}/reporting.cpp
                                          ${CMAKE_CURRENT_LIST_DIR}/watchdog.cpp
                                          ${CMAKE_CURRENT_LIST_DIR}/error_report.cpp)

if(CATKIN_ENABLE_TESTING)
  tessel_test_executable(bridge_loop_test ${CMAKE_CURRENT_LIST_DIR}/test/error_report_test.cpp
                                         ${CMAKE_CURRENT_LIST_DIR}/test/watchdog_test.cpp
                                         ${CMAKE_CURRENT_LIST_DIR}/test/hub_items_test.cpp
                                         ${CMAKE_CURRENT_LIST_DIR}/test/accounting_test.cpp)
  target_link_libraries(bridge_loop_test PRIVATE tessel_bridge_core GTest::gtest_main)
  gtest_discover_tests(bridge_loop_test)
endif()

target_sources(tessel_bridge_core PRIVATE ${CMAKE_CURRENT_LIST_DIR}/convert.cpp)

if(CATKIN_ENABLE_TESTING)
  # Only the sources the conversion needs, so it tests without the bridge loop.
  tessel_test_executable(convert_test ${CMAKE_CURRENT_LIST_DIR}/convert.cpp ${CMAKE_CURRENT_LIST_DIR}/test/convert_test.cpp)
  target_link_libraries(convert_test PRIVATE tessel_hub tessel_ros GTest::gtest_main)
  # Designated initializers leave members at their defaults; GCC 12 calls that missing.
  target_compile_options(convert_test PRIVATE ${TESSEL_WARNINGS} -Wno-missing-field-initializers)
  add_dependencies(convert_test ${catkin_EXPORTED_TARGETS})
  gtest_discover_tests(convert_test)
endif()

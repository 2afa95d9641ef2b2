target_sources(tessel_hub PRIVATE ${CMAKE_CURRENT_LIST_DIR}/schema.cpp)

if(CATKIN_ENABLE_TESTING)
  # Tests and benchmarks build records with designated initializers that leave the
  # other members at their defaults, which GCC 12 reports as missing initializers.
  set(TESSEL_DESIGNATED_INIT -Wno-missing-field-initializers)

  # libprotobuf's code for proto/can_bridge.proto: the reference that the codec's
  # differential tests and benchmark compare against. The node never links it.
  find_package(Protobuf REQUIRED)
  set(TESSEL_PROTO_OUT ${CMAKE_CURRENT_BINARY_DIR}/proto)
  add_custom_command(
    OUTPUT ${TESSEL_PROTO_OUT}/can_bridge.pb.cc ${TESSEL_PROTO_OUT}/can_bridge.pb.h
    COMMAND ${CMAKE_COMMAND} -E make_directory ${TESSEL_PROTO_OUT}
    COMMAND ${Protobuf_PROTOC_EXECUTABLE} --cpp_out=${TESSEL_PROTO_OUT} -I${PROJECT_SOURCE_DIR}/proto
            ${PROJECT_SOURCE_DIR}/proto/can_bridge.proto
    DEPENDS ${PROJECT_SOURCE_DIR}/proto/can_bridge.proto
    COMMENT "protoc can_bridge.proto")
  add_library(tessel_can_bridge_pb STATIC EXCLUDE_FROM_ALL ${TESSEL_PROTO_OUT}/can_bridge.pb.cc)
  target_include_directories(tessel_can_bridge_pb SYSTEM PUBLIC ${TESSEL_PROTO_OUT} ${Protobuf_INCLUDE_DIRS})
  target_link_libraries(tessel_can_bridge_pb PUBLIC ${Protobuf_LIBRARIES} Threads::Threads)

  # Built with the tests, so that it keeps compiling; run it by hand.
  find_package(benchmark REQUIRED)
  tessel_test_executable(codec_bench ${PROJECT_SOURCE_DIR}/bench/codec_bench.cpp)
  target_link_libraries(codec_bench PRIVATE tessel_hub tessel_can_bridge_pb benchmark::benchmark)
  target_compile_options(codec_bench PRIVATE ${TESSEL_WARNINGS} ${TESSEL_DESIGNATED_INIT})

  tessel_test_executable(schema_test ${CMAKE_CURRENT_LIST_DIR}/test/schema_codec_test.cpp
                                     ${CMAKE_CURRENT_LIST_DIR}/test/schema_differential_test.cpp)
  target_link_libraries(schema_test PRIVATE tessel_hub tessel_can_bridge_pb GTest::gtest_main)
  target_compile_options(schema_test PRIVATE ${TESSEL_WARNINGS} ${TESSEL_DESIGNATED_INIT})
  gtest_discover_tests(schema_test)

  # Builds the libFuzzer targets with clang (if needed) and runs each briefly over
  # its seed corpus; skipped when clang is not installed. The frame target reads
  # the message headers generated in this workspace.
  add_test(NAME schema_fuzz_smoke
           COMMAND ${PROJECT_SOURCE_DIR}/fuzz/smoke.sh ${CMAKE_BINARY_DIR}/tessel_fuzz decode_bridge_message decode_info
                   fuzz_url fuzz_tessel_frame fuzz_hub_item)
  set_tests_properties(schema_fuzz_smoke PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 900
                       ENVIRONMENT "TESSEL_MSGS_INCLUDE=${CATKIN_DEVEL_PREFIX}/include")
endif()

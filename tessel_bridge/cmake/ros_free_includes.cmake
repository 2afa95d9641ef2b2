# Fails when a file of the ROS-free folders (their tests included) includes what
# its floor must not: src/base, src/hub and the tool candump nothing of roscpp, the
# generated messages, the ROS layer, the core, the node layer or the start-up code;
# src/bridge, the core, and the tool tessel_hub (which shares the core's sorting of
# hub items) nothing of those but the core; src/node, the node layer, and src/dds,
# the DDS adapter and its program, nothing of ROS 1. The link side is checked when
# CMake configures.
#   cmake -DSOURCE_DIR=<package>/src -DTOOLS_DIR=<package>/tools -P ros_free_includes.cmake
set(found "")
set(checked 0)
function(check_folders forbidden)
  foreach(folder ${ARGN})
    file(GLOB_RECURSE files ${folder}/*.cpp ${folder}/*.hpp)
    foreach(file ${files})
      math(EXPR checked "${checked} + 1")
      file(STRINGS ${file} includes REGEX "^#include [<\"](${forbidden})")
      foreach(line ${includes})
        list(APPEND found "${file}: ${line}")
      endforeach()
    endforeach()
  endforeach()
  set(found ${found} PARENT_SCOPE)
  set(checked ${checked} PARENT_SCOPE)
endfunction()
set(ros "ros/|ros1/|tessel_msgs/|diagnostic_msgs/|std_msgs/|xmlrpcpp/|XmlRpc")
check_folders("${ros}|startup/|bridge/|crash/|node/" ${SOURCE_DIR}/base ${SOURCE_DIR}/hub ${TOOLS_DIR}/candump)
check_folders("${ros}|startup/|crash/|node/" ${TOOLS_DIR}/tessel_hub ${SOURCE_DIR}/bridge)
check_folders("${ros}" ${SOURCE_DIR}/node ${SOURCE_DIR}/dds)
if(found)
  list(JOIN found "\n" text)
  message(FATAL_ERROR "ROS-free code includes what it must not:\n${text}")
endif()
message(STATUS "${checked} files of src/base, src/hub, src/bridge, src/node, src/dds, tools/tessel_hub and tools/candump include nothing of ROS")

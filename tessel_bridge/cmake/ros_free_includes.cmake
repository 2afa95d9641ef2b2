# Fails when a file of the ROS-free folders (src/base, src/hub, and the tools
# tessel_hub and its candump module; their tests included) includes roscpp, the
# generated messages, the ROS layer or the start-up code. The link side is checked
# when CMake configures.
#   cmake -DSOURCE_DIR=<package>/src -DTOOLS_DIR=<package>/tools -P ros_free_includes.cmake
file(GLOB_RECURSE files ${SOURCE_DIR}/base/*.cpp ${SOURCE_DIR}/base/*.hpp ${SOURCE_DIR}/hub/*.cpp
     ${SOURCE_DIR}/hub/*.hpp ${TOOLS_DIR}/tessel_hub/*.cpp ${TOOLS_DIR}/tessel_hub/*.hpp
     ${TOOLS_DIR}/candump/*.cpp ${TOOLS_DIR}/candump/*.hpp)
set(found "")
foreach(file ${files})
  file(STRINGS ${file} includes REGEX "^#include [<\"](ros/|ros1/|startup/|bridge/|crash/|tessel_msgs/)")
  foreach(line ${includes})
    list(APPEND found "${file}: ${line}")
  endforeach()
endforeach()
if(found)
  list(JOIN found "\n" text)
  message(FATAL_ERROR "ROS-free code includes what it must not:\n${text}")
endif()
list(LENGTH files count)
message(STATUS "${count} files of src/base, src/hub, tools/tessel_hub and tools/candump include nothing of ROS or start-up")

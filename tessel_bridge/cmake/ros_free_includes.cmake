# Fails when a file of the ROS-free folders (src/base, src/hub, their tests
# included) includes roscpp, the generated messages, the ROS layer or the start-up
# code, or a file of src/dds includes roscpp, the ROS 1 messages or the ROS layer. The link side is checked when CMake configures.
#   cmake -DSOURCE_DIR=<package>/src -P ros_free_includes.cmake
file(GLOB_RECURSE files ${SOURCE_DIR}/base/*.cpp ${SOURCE_DIR}/base/*.hpp ${SOURCE_DIR}/hub/*.cpp
     ${SOURCE_DIR}/hub/*.hpp)
set(found "")
foreach(file ${files})
  file(STRINGS ${file} includes REGEX "^#include [<\"](ros/|ros1/|startup/|bridge/|crash/|tessel_msgs/)")
  foreach(line ${includes})
    list(APPEND found "${file}: ${line}")
  endforeach()
endforeach()
# The DDS adapter may use the core's ports but nothing of ROS 1.
file(GLOB_RECURSE dds_files ${SOURCE_DIR}/dds/*.cpp ${SOURCE_DIR}/dds/*.hpp)
foreach(file ${dds_files})
  file(STRINGS ${file} includes REGEX "^#include [<\"](ros/|ros1/|tessel_msgs/|diagnostic_msgs/)")
  foreach(line ${includes})
    list(APPEND found "${file}: ${line}")
  endforeach()
endforeach()
if(found)
  list(JOIN found "\n" text)
  message(FATAL_ERROR "ROS-free code includes what it must not:\n${text}")
endif()
list(LENGTH files count)
message(STATUS "${count} files of src/base and src/hub include nothing of ROS or start-up")

target_sources(tessel_bridge_core PRIVATE ${CMAKE_CURRENT_LIST_DIR}/convert.cpp)

target_sources(tessel_hub PRIVATE ${CMAKE_CURRENT_LIST_DIR}/schema.cpp)

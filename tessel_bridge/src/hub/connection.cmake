target_sources(tessel_hub PRIVATE ${CMAKE_CURRENT_LIST_DIR}/url.cpp ${CMAKE_CURRENT_LIST_DIR}/connection.cpp)
target_link_libraries(tessel_hub PUBLIC PkgConfig::IDN2 OpenSSL::SSL OpenSSL::Crypto)

add_library(morvalen_server
  ${CMAKE_CURRENT_SOURCE_DIR}/options.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/origin.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/client.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/server.cpp)
target_link_libraries(morvalen_server PUBLIC morvalen_protocol morvalen_websocket morvalen_pool
                      morvalen_backend_api morvalen_http morvalen_config morvalen_log)

morvalen_test(server_options_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/options_test.cpp
              LIBS morvalen_server)
morvalen_test(server_origin_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/origin_test.cpp
              LIBS morvalen_server)

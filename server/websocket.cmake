# The server-side WebSocket connection: RFC 6455 frames over an upgraded Asio socket.
add_library(morvalen_websocket
  ${CMAKE_CURRENT_SOURCE_DIR}/websocket_accept.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/websocket_connection.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/websocket_deadline.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/websocket_frame.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/websocket_read_buffer.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/websocket_write_turn.cpp)
target_link_libraries(morvalen_websocket PUBLIC Boost::headers Threads::Threads morvalen_log)

# A raw RFC 6455 client for tests, here and end to end.
if(MORVALEN_BUILD_TESTS)
  add_library(morvalen_ws_test_client ${CMAKE_CURRENT_SOURCE_DIR}/tests/support/ws_test_client.cpp)
  target_link_libraries(morvalen_ws_test_client PUBLIC morvalen_websocket)
endif()

morvalen_test(websocket_frame_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/websocket_frame_test.cpp
  LIBS morvalen_websocket)
morvalen_test(websocket_write_turn_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/websocket_write_turn_test.cpp
  LIBS morvalen_websocket)
morvalen_test(websocket_connection_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/websocket_connection_test.cpp
  LIBS morvalen_websocket morvalen_ws_test_client)

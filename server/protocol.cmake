# The JSON protocol of the WebSocket RPC server: request decoding and response encoding.
add_library(morvalen_protocol
  ${CMAKE_CURRENT_SOURCE_DIR}/protocol.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/json_reader.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/json_escape.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/json_compact.cpp)
target_link_libraries(morvalen_protocol PUBLIC morvalen_log)

morvalen_test(protocol_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/protocol_test.cpp
              LIBS morvalen_protocol)
morvalen_test(json_wire_test
              SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/json_reader_test.cpp
                      ${CMAKE_CURRENT_SOURCE_DIR}/tests/json_escape_test.cpp
              LIBS morvalen_protocol)

# Tests of backend API access, against real grpc++ servers in the test process. Included from
# backend_api/CMakeLists.txt.
add_library(morvalen_backend_api_testing STATIC
  ${CMAKE_CURRENT_LIST_DIR}/test_server.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tcp_forwarder.cpp)
target_link_libraries(morvalen_backend_api_testing PUBLIC morvalen_backend_api Boost::headers)

morvalen_test(backend_api_client_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/client_test.cpp
              LIBS morvalen_backend_api_testing)

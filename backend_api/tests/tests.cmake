# Tests of backend API access, against real grpc++ servers in the test process. Included from
# backend_api/CMakeLists.txt; the example backend's test is registered in examples/.
add_library(morvalen_backend_api_testing STATIC
  ${CMAKE_CURRENT_LIST_DIR}/test_server.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tcp_forwarder.cpp)
target_link_libraries(morvalen_backend_api_testing PUBLIC morvalen_backend_api Boost::headers)

# The test server runs grpc++'s callback-server header code on the library's threads (see
# backend_api/CMakeLists.txt on exec_call.cpp); its own state is guarded by a std::mutex.
if(MORVALEN_SANITIZE STREQUAL "thread")
  set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/test_server.cpp
                              PROPERTIES COMPILE_OPTIONS -fno-sanitize=thread)
  target_compile_definitions(morvalen_backend_api_testing PRIVATE MORVALEN_TSAN)
endif()

# Compiled into every test binary, where the sanitizer runtime looks for it.
set(sanitizer_options ${CMAKE_CURRENT_LIST_DIR}/sanitizer_options.cpp)

foreach(name client conn trace concurrency)
  morvalen_test(backend_api_${name}_test
                SOURCES ${sanitizer_options} ${CMAKE_CURRENT_LIST_DIR}/${name}_test.cpp
                LIBS morvalen_backend_api_testing)
endforeach()
foreach(name messages status proxy)
  morvalen_test(backend_api_${name}_test
                SOURCES ${sanitizer_options} ${CMAKE_CURRENT_LIST_DIR}/${name}_test.cpp
                LIBS morvalen_backend_api)
endforeach()

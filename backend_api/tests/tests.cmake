# Tests of backend API access, against real grpc++ servers in the test process, the example
# backend, and grpc++, grpc-go and grpcio servers in processes of their own. Included from
# backend_api/CMakeLists.txt.
add_library(morvalen_backend_api_testing STATIC
  ${CMAKE_CURRENT_LIST_DIR}/test_server.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tcp_forwarder.cpp)
target_link_libraries(morvalen_backend_api_testing PUBLIC morvalen_backend_api
                      morvalen_backend_api_grpc Boost::headers)

# The test server runs grpc++'s callback-server header code on the library's threads, which are
# synchronized inside the library (not built for ThreadSanitizer); its own state is guarded by a
# std::mutex.
if(MORVALEN_SANITIZE STREQUAL "thread")
  set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/test_server.cpp
                              PROPERTIES COMPILE_OPTIONS -fno-sanitize=thread)
  target_compile_definitions(morvalen_backend_api_testing PRIVATE MORVALEN_TSAN)
endif()

# The request's wire form against protobuf's own serialization.
morvalen_test(backend_api_input_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/input_test.cpp
              LIBS morvalen_backend_input)

# Compiled into every test binary, where the sanitizer runtime looks for it.
set(sanitizer_options ${CMAKE_CURRENT_LIST_DIR}/sanitizer_options.cpp)

foreach(name client conn trace concurrency local_transports health)
  morvalen_test(backend_api_${name}_test
                SOURCES ${sanitizer_options} ${CMAKE_CURRENT_LIST_DIR}/${name}_test.cpp
                LIBS morvalen_backend_api_testing)
endforeach()
# Unix sockets are served by the example backend, which listens on any address grpc++ takes.
morvalen_test(backend_api_target_forms_test
              SOURCES ${sanitizer_options} ${CMAKE_CURRENT_LIST_DIR}/target_forms_test.cpp
              LIBS morvalen_backend_api_testing morvalen_example_backend morvalen_test_process)
foreach(name contract status proxy h2_status target_address)
  morvalen_test(backend_api_${name}_test
                SOURCES ${sanitizer_options} ${CMAKE_CURRENT_LIST_DIR}/${name}_test.cpp
                LIBS morvalen_backend_api)
endforeach()

# The client against a backend that speaks raw HTTP/2 frames: one that misbehaves, and one that
# serves while this process has no descriptor left.
foreach(name h2_hostile_peer local_failure)
  morvalen_test(backend_api_${name}_test
                SOURCES ${sanitizer_options} ${CMAKE_CURRENT_LIST_DIR}/${name}_test.cpp
                LIBS morvalen_backend_api morvalen_raw_h2_peer)
endforeach()

# The example backend (examples/backend) served through the stub.
morvalen_test(backend_api_example_backend_test
              SOURCES ${sanitizer_options} ${CMAKE_CURRENT_LIST_DIR}/example_backend_test.cpp
              LIBS morvalen_backend_api_testing morvalen_example_backend)

# The client against grpc++, grpc-go and Python grpcio servers, each in a process of its own. The
# Go server is built offline from Debian's Go libraries, through Go's own build cache
# (~/.cache/go-build) that every build folder and clone shares; without go or grpcio its cases skip.
set(interop ${CMAKE_CURRENT_LIST_DIR}/interop)
add_executable(interop_server_cpp ${interop}/interop_server.cpp ${sanitizer_options})
target_link_libraries(interop_server_cpp PRIVATE morvalen_backend_api_grpc Boost::headers
                      Threads::Threads)
# The peer server is not the code under test: under ThreadSanitizer its own code goes unchecked,
# which spares it the reports on grpc++ header code and their cost; the test binaries' sanitizer
# options leave out those on the libraries.
if(MORVALEN_SANITIZE STREQUAL "thread")
  target_compile_options(interop_server_cpp PRIVATE -fno-sanitize=thread)
endif()
find_program(MORVALEN_GO go)
find_program(MORVALEN_INTEROP_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH)
set(interop_go_server "")
if(MORVALEN_GO)
  set(interop_go_server ${CMAKE_CURRENT_BINARY_DIR}/interop_server_go)
  add_custom_command(
    OUTPUT ${interop_go_server}
    COMMAND ${CMAKE_COMMAND} -E env GO111MODULE=off
            GOPATH=${CMAKE_CURRENT_BINARY_DIR}/gopath:/usr/share/gocode
            GOFLAGS= CGO_ENABLED=0
            ${MORVALEN_GO} build -trimpath -o ${interop_go_server} ${interop}/interop_server.go
    DEPENDS ${interop}/interop_server.go
    COMMENT "Building the grpc-go interoperability server")
  add_custom_target(interop_server_go_build ALL DEPENDS ${interop_go_server})
endif()
if(NOT MORVALEN_INTEROP_PYTHON)
  set(MORVALEN_INTEROP_PYTHON "")
endif()
morvalen_test(backend_api_interop_test
              SOURCES ${sanitizer_options} ${interop}/interop_test.cpp
              LIBS morvalen_backend_api morvalen_test_process)
if(TARGET backend_api_interop_test)
  target_compile_definitions(backend_api_interop_test PRIVATE
    MORVALEN_INTEROP_CPP_SERVER="$<TARGET_FILE:interop_server_cpp>"
    MORVALEN_INTEROP_GO_SERVER="${interop_go_server}"
    MORVALEN_INTEROP_PYTHON="${MORVALEN_INTEROP_PYTHON}"
    MORVALEN_INTEROP_PYTHON_SERVER="${interop}/interop_server.py")
  add_dependencies(backend_api_interop_test interop_server_cpp)
  if(TARGET interop_server_go_build)
    add_dependencies(backend_api_interop_test interop_server_go_build)
  endif()
endif()

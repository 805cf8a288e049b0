// ClientConn: one backend connection as the pool and the stub see it. Opening returns at once and
// connects in the background; Close ends the connection's calls and fails every later call on it.
//
// Thread-safety: every operation may be called from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "commons/error.h"

namespace morvalen::server_grpc {

class ClientConn {
 public:
  virtual ~ClientConn() = default;
  // Closing an open connection, even one that never reached the backend, reports no error.
  virtual Error Close() = 0;
};

// Opens a plaintext connection to `target`, the backend's host:port ("dns:///host:port",
// "ipv4:a.b.c.d:port" and "ipv6:[::1]:port" work too). Returns at once and never fails for a
// backend that is down or unreachable: the connection is made in the background and remade after
// failures with the library's back-off. The connection is a light handle onto one of a few
// HTTP/2 connections to the target that all handles share (backend_api/h2/h2_target.h; with the
// grpc++ client, backend_api/client_conn_channels.h); a target that cannot be parsed makes every
// call fail as unavailable.
Result<std::shared_ptr<ClientConn>> Dial(const std::string& target);

}  // namespace morvalen::server_grpc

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

// Opens a plaintext connection to `target`, the backend's host:port (grpc target forms such as
// "dns:///host:port" or "unix:/path" work too). Returns at once and never fails for a backend
// that is down or unreachable: the connection is made in the background and remade after
// failures with the library's back-off. The connection is a light handle onto one of a few
// channels to the target that all handles share (backend_api/client_conn_channels.h).
Result<std::shared_ptr<ClientConn>> Dial(const std::string& target);

}  // namespace morvalen::server_grpc

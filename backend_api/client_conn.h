// ClientConn: one backend connection as the pool and the stub see it. Opening returns at once and
// connects in the background; Close ends the connection's calls and fails every later call on it.
//
// Thread-safety: every operation may be called from any thread.
#pragma once

#include <memory>
#include <string>

#include "commons/error.h"

namespace morvalen::server_grpc {

class BackendClient;

class ClientConn {
 public:
  virtual ~ClientConn() = default;
  // Closing an open connection, even one that never reached the backend, reports no error.
  virtual Error Close() = 0;
};

// Opens a plaintext connection to `target` (any form of backend_api/target_address.h) through
// `client`, which must outlive it. Returns at once and never fails for a backend that is down or
// unreachable: the connection is made in the background and remade after failures with grpc's
// back-off. A target that cannot be parsed makes every call fail as unavailable. Fails only when
// the client has shut down, or the process lacks the resources for a new transport.
Result<std::shared_ptr<ClientConn>> Dial(BackendClient& client, const std::string& target);

}  // namespace morvalen::server_grpc

// ClientConn: one backend connection as the pool and the stub see it. Opening returns at once and
// connects in the background; Close ends the connection's calls and fails every later call on it.
//
// Thread-safety: every operation may be called from any thread.
#pragma once

#include <memory>
#include <string_view>

#include "commons/error.h"

namespace morvalen::server_grpc {

class ClientConn {
 public:
  virtual ~ClientConn() = default;
  // Closing an open connection, even one that never reached the backend, reports no error.
  virtual Error Close() = 0;
};

}  // namespace morvalen::server_grpc

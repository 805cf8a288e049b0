// The HTTP CONNECT exchange that opens a tunnel through a proxy to the backend, before HTTP/2
// starts on the same socket.
#pragma once

#include <functional>
#include <string>

#include "backend_api/h2/h2_connection.h"

namespace morvalen::server_grpc {

// Asks the proxy on `socket` for a tunnel to `authority` ("host:port"), with Basic credentials
// when `userinfo` ("user:password") is given. `done` runs on `strand` with whether the proxy
// agreed; `socket` must live until then.
void OpenTunnel(H2Socket& socket, const H2Strand& strand, const std::string& authority,
                const std::string& userinfo, std::function<void(bool ok, std::string early)> done);

}  // namespace morvalen::server_grpc

// The opening handshake of a WebSocket connection (RFC 6455) on the server's endpoint: the checks
// that refuse a request, the 503 answer of a refusal, and the 101 answer after which the
// connection is the server's and no longer the HTTP server's.
//
//   Result<std::shared_ptr<websocket::Connection>> conn = co_await Upgrade(ex, config);
//   if (conn.ok()) ...serve *conn...
//
// Thread-safety: Upgrade runs on the exchange's coroutine; the configuration is read only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "admin/metrics.h"
#include "admission/admission.h"
#include "commons/async.h"
#include "commons/error.h"
#include "commons/http/http.h"
#include "server/options.h"
#include "websocket/connection.h"

namespace morvalen::server {

// What the handshake takes from the options, fixed when the handler is made.
struct UpgradeConfig {
  int64_t ReadBufferSize = 0;
  int64_t WriteBufferSize = 0;
  OnErrorCallback OnError;
  OnCheckOriginCallback OnCheckOrigin;
  // Admission after the handshake checks (the memory guard, the connection cap, the handshake
  // rate); null: every request that passes the checks is admitted.
  admission::Admission* Admission = nullptr;
};

// A refused handshake: the status given to OnError and the reason after "Websocket Error: ".
struct HandshakeRefusal {
  int status = 0;
  std::string reason;
  admin::HandshakeRejection check = admin::HandshakeRejection::kMethod;
};

// The handshake checks in order; the first that fails refuses the request.
std::optional<HandshakeRefusal> CheckHandshake(const http::ServerRequest& request,
                                               const OnCheckOriginCallback& checkOrigin);

// The server side of the handshake on one exchange. A refused request is answered with 503 (after
// OnError has seen it); an accepted one is taken over from the HTTP server and answered with 101.
// Fails when there is no connection to serve: the request was refused, the peer sent data before
// the handshake was complete, or the 101 answer could not be written. After a take-over, a
// failure has closed the socket. A refusal, or data sent too early, is counted on `shard` when it
// is valid. An admitted connection's place under the connection cap goes to `slot` (when given),
// which holds it until the connection has gone.
Task<Result<std::shared_ptr<websocket::Connection>>> Upgrade(
    http::Exchange& ex, const UpgradeConfig& config, const admin::MetricsShard& shard = {},
    admission::ConnectionSlot* slot = nullptr);

// The two halves of Upgrade, for a server that decides more between them (identity):
// RefuseHandshake runs the checks and admission and answers a refusal with 503, returning its
// reason (success: not refused; the admitted place under the connection cap goes to `slot` when
// given); AcceptHandshake takes the connection over and answers with 101.
Error RefuseHandshake(http::Exchange& ex, const UpgradeConfig& config,
                      const admin::MetricsShard& shard, admission::ConnectionSlot* slot = nullptr);
Task<Result<std::shared_ptr<websocket::Connection>>> AcceptHandshake(
    http::Exchange& ex, const UpgradeConfig& config, const admin::MetricsShard& shard);

}  // namespace morvalen::server

// Options: every setting of the WebSocket RPC server, shared by reference between the server and
// its clients, which read the current values at each use.
//
// Thread-safety: written during start-up only, read without locks afterwards.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "commons/error.h"
#include "commons/http/http.h"

namespace morvalen::config {
struct WebsocketConfig;
}
namespace morvalen::auth {
class Authenticator;
}

namespace morvalen::server {

// Durations are signed 64-bit counts of nanoseconds.
using Duration = std::chrono::nanoseconds;

using OnErrorCallback = std::function<void(http::Response& w, const http::ServerRequest& r,
                                           int status, const Error& reason)>;
using OnCheckOriginCallback = std::function<bool(const http::ServerRequest& r)>;
// Makes the ID of a new client. Fails rather than hand out a weak ID.
using IDGeneratorFunc = std::function<Result<std::string>(const http::ServerRequest& r)>;

struct Options {
  OnErrorCallback OnError;
  OnCheckOriginCallback OnCheckOrigin;
  Duration WriteTimeout{0};
  Duration ReadTimeout{0};
  Duration PongTimeout{0};
  Duration PingTimeout{0};
  Duration PingPeriod{0};
  int64_t MaxMessageSize = 0;
  bool BinaryMessage = false;
  int64_t ReadBufferSize = 0;
  int64_t WriteBufferSize = 0;
  IDGeneratorFunc IDGenerator;
  // The deadline of each backend call (the configuration's gRpc.CallTimeout); 0: none. Not part
  // of the WebSocket section: start-up sets it.
  Duration CallTimeout{0};
  // Identity at the handshake and the metadata of every backend call (auth/authenticator.h); null:
  // none, and handshakes and calls are the gateway's plain ones. Start-up sets it.
  std::shared_ptr<const auth::Authenticator> Authenticator;

  // Fills defaults in place.
  void Validate();
  // Copies each field into `target`.
  void Set(Options& target) const;
};

// Builds the options from the configuration's WebSocket section.
Options NewOptions(const config::WebsocketConfig& section);

// The process-wide default maker of client IDs: a version-4 UUID from the OS random source.
extern IDGeneratorFunc DefaultIDGenerator;

// A version-4 UUID in canonical lower-case text, or an error when the random source fails.
Result<std::string> NewUUID();

}  // namespace morvalen::server

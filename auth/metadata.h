// What the backend learns of a connection: call metadata built once, when the connection is
// admitted, and sent with every backend call it makes.
//   x-morvalen-subject          the token's `sub`
//   x-morvalen-claim-<name>     each forwarded claim the token holds (a text as it is, any other
//                               JSON value as compact JSON)
//   x-morvalen-identity         the authorizer call's result
//   <header>                    each forwarded handshake header (several lines joined by ", ")
//   x-forwarded-for             the handshake's own X-Forwarded-For, then the peer's address
// A value with bytes outside printable ASCII goes percent-encoded (those bytes and '%' as %XX).
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend_api/call_metadata.h"
#include "commons/error.h"
#include "commons/http/http.h"

namespace morvalen::auth {

using server_grpc::CallMetadata;

struct ForwardRules {
  std::vector<std::string> claims;
  std::vector<std::string> headers;  // lower-case names, checked by CheckForwardHeaderName
  bool client_address = false;
};

// Fails for a name that is not a valid lower-case metadata key (a-z, 0-9, '-', '_', '.').
Error CheckMetadataKey(std::string_view name);
// Fails as CheckMetadataKey does, and for the names that gRPC or the gateway keep for themselves:
// ':'-names, grpc-*, te, content-type, host, connection, *-bin, x-morvalen-*.
Error CheckForwardHeaderName(std::string_view name);

std::string PercentEncodeValue(std::string_view value);

// Subject, claims, headers and client address; `claims` may be null (no token).
CallMetadata BuildMetadata(const ForwardRules& rules, const http::ServerRequest& request,
                           const nlohmann::json* claims);

void AddIdentity(CallMetadata& metadata, std::string_view identity);

}  // namespace morvalen::auth

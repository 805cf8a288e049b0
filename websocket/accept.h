// The value of "Sec-WebSocket-Accept" that answers a handshake's "Sec-WebSocket-Key": the base64
// of the SHA-1 of the key joined with the fixed RFC 6455 GUID. Used by the upgrade and by tests.
#pragma once

#include <string>
#include <string_view>

namespace morvalen::server::websocket {

std::string ComputeAcceptKey(std::string_view key);

// Exposed for tests of the two building blocks.
std::string Sha1(std::string_view data);  // 20 raw bytes
std::string Base64Encode(std::string_view data);

}  // namespace morvalen::server::websocket

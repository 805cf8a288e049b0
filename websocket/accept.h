// The value of "Sec-WebSocket-Accept" that answers a handshake's "Sec-WebSocket-Key": the base64
// of the SHA-1 of the key joined with the fixed RFC 6455 GUID.
#pragma once

#include <string>
#include <string_view>

namespace morvalen::websocket {

std::string ComputeAcceptKey(std::string_view key);

}  // namespace morvalen::websocket

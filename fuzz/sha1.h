// SHA-1 and Base64, for checking WebSocket accept keys apart from the gateway's own code.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace morvalen::fuzz {

std::array<uint8_t, 20> Sha1(std::string_view data);

std::string Base64(std::string_view bytes);

// The Sec-WebSocket-Accept value of RFC 6455 for a Sec-WebSocket-Key.
std::string WebsocketAccept(std::string_view key);

}  // namespace morvalen::fuzz

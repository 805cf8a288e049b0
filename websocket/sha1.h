// SHA-1 (FIPS 180-4), for the accept key of the opening handshake and nothing else: RFC 6455
// fixes the hash, and no library the gateway links offers one as a public interface.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace morvalen::websocket {

std::array<uint8_t, 20> Sha1(std::string_view data);

}  // namespace morvalen::websocket

/*
 * Hashes the joined text and encodes the 20 raw digest bytes, not their hexadecimal form.
 */
#include "websocket/accept.h"

#include "commons/base64.h"
#include "websocket/sha1.h"

namespace morvalen::websocket {

std::string ComputeAcceptKey(std::string_view key) {
  static constexpr std::string_view kGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::string joined;
  // Sized for both parts, so the two appends need no second allocation.
  joined.reserve(key.size() + kGUID.size());
  joined.append(key).append(kGUID);
  const std::array<uint8_t, 20> digest = Sha1(joined);
  return Base64Encode(
      std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

}  // namespace morvalen::websocket

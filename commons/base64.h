// Base64 (RFC 4648): the standard alphabet with padding when encoding, as the protocol's status
// details, the WebSocket accept key and proxy credentials are written; decoding is lenient the
// way peers send it (padded or not, the URL-safe alphabet too).
//
//   Base64Encode("abc");  // "YWJj"
//   Base64Decode("YWJj");  // "abc"
//
// Pure functions: safe on any thread.
#pragma once

#include <string>
#include <string_view>

namespace morvalen {

// Appends the padded standard Base64 of `bytes` to `out`.
void AppendBase64(std::string_view bytes, std::string* out);

std::string Base64Encode(std::string_view bytes);

// Accepts padded and unpadded input in either alphabet; an invalid input decodes to empty.
std::string Base64Decode(std::string_view text);

}  // namespace morvalen

// fuzz_protocol: arbitrary bytes as one request message.
//
// Properties checked on every input:
// - the decoder's error text is printable ASCII on one line (it reaches the log);
// - for a message that starts with an object, the decoder fills the request exactly when an
//   independent grammar check finds a well-formed value at the start; any other value fills
//   nothing and is an error unless it is null;
// - decoded texts are valid UTF-8;
// - the request re-encodes, as a result response (its Protocol and ID, the raw message as the
//   result) and as an error response with status data, to compact, valid JSON that is valid UTF-8
//   and holds no raw '<', '>', '&', U+2028 or U+2029; the texts read back equal the originals
//   (invalid UTF-8 as U+FFFD), Base64 data decodes to the original bytes;
// - "id" survives compaction: re-decoding the response gives the same id, and compacting that
//   again gives the same text.
#pragma once

#include <string_view>

#include "commons/error.h"

namespace morvalen::fuzz {

Error CheckProtocol(std::string_view input);

}  // namespace morvalen::fuzz

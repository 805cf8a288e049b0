// Writing a client's raw JSON value back compactly: the "id" of a request is echoed as the client
// wrote it, only without whitespace between tokens and made safe for HTML and for a text frame.
#pragma once

#include <string>
#include <string_view>

#include "commons/error.h"

namespace morvalen::wire {

// Appends the one JSON value in `raw` (whitespace around it allowed) to `out` with the whitespace
// between tokens removed; '<' '>' '&' U+2028 U+2029 become their \u escapes and each byte that is
// not valid UTF-8 becomes \ufffd; every other byte, escapes inside strings included, is kept.
// Fails, appending nothing, when `raw` is not exactly one well-formed JSON value.
Error AppendCompact(std::string_view raw, std::string* out);

}  // namespace morvalen::wire

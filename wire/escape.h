// Writing texts as JSON strings, safe to embed in HTML and always valid UTF-8: '<', '>', '&',
// U+2028 and U+2029 are escaped, and each byte that is not valid UTF-8 becomes \ufffd.
#pragma once

#include <string>
#include <string_view>

namespace morvalen::wire {

// Appends `text` to `out` as a quoted JSON string: \" \\ \n \r \t, other bytes below 0x20 as
// \u00xx (lowercase hex), '<' '>' '&' as \u003c \u003e \u0026, U+2028 and U+2029 as \u2028 and
// \u2029, each invalid UTF-8 byte as \ufffd, everything else unchanged.
void AppendString(std::string_view text, std::string* out);

// Appends the six-character escape \u00xx of an ASCII byte.
void AppendByteEscape(unsigned char c, std::string* out);

}  // namespace morvalen::wire

// UTF-8 as the checks see it, written apart from the gateway's own code so that the two can be
// compared: strict validity (no overlong forms, no surrogates, nothing past U+10FFFF) and the
// replacement of every byte that does not begin a valid sequence by U+FFFD.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace morvalen::fuzz {

// The length of the valid UTF-8 sequence at the start of `text`, or 0 when there is none.
size_t ValidSequenceLength(std::string_view text);

bool IsValidUtf8(std::string_view text);

// `text` with each byte that does not begin a valid sequence replaced by U+FFFD.
std::string ReplaceInvalidUtf8(std::string_view text);

}  // namespace morvalen::fuzz

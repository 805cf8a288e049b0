// A strict JSON grammar check (RFC 8259), written apart from the gateway's reader so that the two
// can be compared. It builds nothing and keeps its open containers in a vector, so input nested a
// million levels deep costs a byte per level and no stack.
#pragma once

#include <cstddef>
#include <string_view>

namespace morvalen::fuzz {

enum class StringBytes {
  kStrictUtf8,  // strings must be valid UTF-8
  kAnyHigh,     // bytes of 0x80 and above pass inside strings (a lenient reader replaces them)
};

struct JsonScan {
  bool ok = false;
  size_t end = 0;        // just past the value when ok
  size_t max_depth = 0;  // deepest nesting of arrays and objects seen
};

// Checks the one JSON value at the start of `text` (leading whitespace allowed); what follows it
// is not looked at.
JsonScan ScanJsonValue(std::string_view text, StringBytes strings);

// True when `text` is exactly one JSON value, whitespace around it allowed.
bool IsOneJsonValue(std::string_view text, StringBytes strings);

}  // namespace morvalen::fuzz

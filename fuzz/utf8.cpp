/*
 * Checks UTF-8 one sequence at a time. ValidSequenceLength decodes the first sequence, and the
 * other two functions step through the text by its result: on 0, IsValidUtf8 stops and
 * ReplaceInvalidUtf8 replaces a byte and goes on.
 */
#include "fuzz/utf8.h"

#include <cstdint>

namespace morvalen::fuzz {

size_t ValidSequenceLength(std::string_view text) {
  if (text.empty()) return 0;
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  if (s[0] < 0x80) return 1;
  size_t length = 0;
  uint32_t code = 0;
  if ((s[0] & 0xe0) == 0xc0) {
    length = 2;
    code = s[0] & 0x1f;
  } else if ((s[0] & 0xf0) == 0xe0) {
    length = 3;
    code = s[0] & 0x0f;
  } else if ((s[0] & 0xf8) == 0xf0) {
    length = 4;
    code = s[0] & 0x07;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((s[i] & 0xc0) != 0x80) return 0;
    code = (code << 6) | (s[i] & 0x3f);
  }
  // Indexed by length. C0 AF decodes to 0x2F, below the 0x80 that two bytes must reach.
  static constexpr uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (code < kSmallest[length]) return 0;  // overlong
  if (code >= 0xd800 && code <= 0xdfff) return 0;
  if (code > 0x10ffff) return 0;
  return length;
}

bool IsValidUtf8(std::string_view text) {
  while (!text.empty()) {
    const size_t n = ValidSequenceLength(text);
    if (n == 0) return false;
    text.remove_prefix(n);
  }
  return true;
}

std::string ReplaceInvalidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const size_t n = ValidSequenceLength(text);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Skips one byte only, so what follows is tried afresh: E2 82 78 gives two U+FFFD and an x.
      text.remove_prefix(1);
    } else {
      out.append(text.substr(0, n));
      text.remove_prefix(n);
    }
  }
  return out;
}

}  // namespace morvalen::fuzz

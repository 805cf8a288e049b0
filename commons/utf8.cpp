/*
 * Measures how far a text stays valid UTF-8, skipping ASCII directly and leaving other bytes to
 * Utf8SequenceLength.
 */
#include "commons/utf8.h"

namespace morvalen {

size_t ValidUtf8Prefix(std::string_view text) {
  const auto* begin = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = begin + text.size();
  const unsigned char* p = begin;
  while (p < end) {
    if (*p < 0x80) {
      ++p;
      continue;
    }
    const size_t n = Utf8SequenceLength(p, end);
    // Without this exit, a length of 0 would leave p in place forever.
    if (n == 0) break;
    p += n;
  }
  return static_cast<size_t>(p - begin);
}

}  // namespace morvalen

/*
 * Turns keys and values into forms fit for comparing or for error texts, and splits tag entries at
 * their commas. Quote and Printable share one escaper that works byte by byte, so a two-byte UTF-8
 * letter comes out as two \x escapes.
 */
#include "commons/config/text.h"

#include <cstdint>

#include "commons/ascii.h"

namespace morvalen::commons::config {

namespace {

// Counts input bytes, not output: 64 zero bytes alone become 256 characters.
constexpr size_t kQuoteLimit = 64;

void AppendPrintable(std::string& out, char c) {
  static const char kHex[] = "0123456789abcdef";
  const auto byte = static_cast<unsigned char>(c);
  if (byte >= 0x20 && byte < 0x7F) {
    out += c;
    return;
  }
  out += "\\x";
  out += kHex[byte >> 4];
  out += kHex[byte & 0xF];
}

}  // namespace

std::string FoldKey(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (size_t i = 0; i < key.size(); ++i) {
    // substr clamps at the key's end, so a sequence cut short matches neither letter.
    if (key.substr(i, 2) == "\xC5\xBF") {  // U+017F LATIN SMALL LETTER LONG S
      out += 's';
      i += 1;
    } else if (key.substr(i, 3) == "\xE2\x84\xAA") {  // U+212A KELVIN SIGN
      out += 'k';
      i += 2;
    } else {
      out += ascii::Lower(key[i]);
    }
  }
  return out;
}

std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size() && i < kQuoteLimit; ++i) {
    const char c = text[i];
    // Doubling the backslash keeps a literal \x0a in the input distinct from an escaped newline.
    if (c == '"' || c == '\\') out += '\\';
    AppendPrintable(out, c);
  }
  if (text.size() > kQuoteLimit) out += "...";
  out += '"';
  return out;
}

std::string Printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) AppendPrintable(out, c);
  return out;
}

std::string_view TagKeyName(std::string_view entry) { return entry.substr(0, entry.find(',')); }

bool TagHasFlag(std::string_view entry, std::string_view flag) {
  // Starting at the first comma keeps the key name from counting as a flag.
  size_t comma = entry.find(',');
  while (comma != std::string_view::npos) {
    const size_t next = entry.find(',', comma + 1);
    const std::string_view part = entry.substr(
        comma + 1, next == std::string_view::npos ? std::string_view::npos : next - comma - 1);
    if (part == flag) return true;
    comma = next;
  }
  return false;
}

}  // namespace morvalen::commons::config

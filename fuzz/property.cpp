/*
 * Builds the texts of findings and turns a failed check into an abort. Checks report through
 * Broken, often with bytes made printable by Shown, and RunForFuzzer logs the error before it ends
 * the process.
 */
#include "fuzz/property.h"

#include <cstdio>
#include <cstdlib>

#include "commons/log/log.h"

namespace morvalen::fuzz {

Error Broken(std::string_view property, std::string_view detail) {
  std::string text(property);
  if (!detail.empty()) text.append(": ").append(detail);
  return Error::New(std::move(text));
}

std::string Shown(std::string_view bytes, size_t limit) {
  std::string out;
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Tested before each byte, so an escape begun at 159 of 160 characters still comes out whole.
    if (out.size() >= limit) {
      out += "...(" + std::to_string(bytes.size()) + " bytes)";
      break;
    }
    const auto c = static_cast<unsigned char>(bytes[i]);
    // The backslash is escaped too, so that a shown \x0a always means the byte.
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      out += escaped;
    }
  }
  return out;
}

int RunForFuzzer(CheckFunc check, const uint8_t* data, size_t size) {
  const Error err = check(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!err.ok()) {
    // A check may have captured the log; the finding must reach standard error.
    log::SetSinkForTesting({});
    log::Println("fuzz: property broken: " + err.Text());
    std::abort();
  }
  return 0;
}

}  // namespace morvalen::fuzz

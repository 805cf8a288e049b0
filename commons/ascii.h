// ASCII helpers for protocol text (header names and values, host names, hexadecimal escapes):
// letters fold by ASCII alone, whatever the process' locale, and other bytes stay as they are.
//
//   ascii::ToLower("Upgrade");                 // "upgrade"
//   ascii::EqualsIgnoreCase("Host", "HOST");   // true
//   ascii::TrimBlanks(" \tv ");                // "v"
//   ascii::HexValue('b');                      // 11; -1 for a byte that is no hex digit
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace morvalen::ascii {

constexpr char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

inline std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Lower(c);
  return out;
}

inline std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Upper(c);
  return out;
}

constexpr bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

// Spaces and tabs (HTTP's optional white space) cut from both ends.
constexpr std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The value of a hexadecimal digit of either case, or -1.
constexpr int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace morvalen::ascii

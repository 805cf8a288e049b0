// Small text helpers shared by the loader and its readers.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace morvalen::commons::config {

// The form in which two keys compare equal "without regard to letter case": ASCII letters folded,
// and the two non-ASCII letters that fold onto ASCII ones (U+017F to s, U+212A to k).
std::string FoldKey(std::string_view key);

// A value quoted for an error text: printable ASCII kept, everything else escaped, long values cut,
// so that no error text carries raw bytes of its input.
std::string Quote(std::string_view text);

// A library's message made safe for an error text: bytes outside printable ASCII escaped.
std::string Printable(std::string_view text);

// The parts of a reader's tag entry "name,flag,flag".
std::string_view TagKeyName(std::string_view entry);
bool TagHasFlag(std::string_view entry, std::string_view flag);

}  // namespace morvalen::commons::config

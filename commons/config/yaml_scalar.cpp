/*
 * Reads the text of a plain scalar as a truth word or a number. ParseYamlNumber tries the infinity
 * and NaN words first, then drops underscores and tries an integer, and last a floating-point
 * number. The order matters: a decimal integer also has the shape of a float, and one too large
 * for 64 bits fails as an integer and falls through to the float reading.
 */
#include "commons/config/yaml_scalar.h"

#include <charconv>
#include <cstdlib>
#include <limits>
#include <string>

namespace morvalen::commons::config {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// 99 lies above every base used here, so the one range check in ParseDigits refuses non-digits
// too.
int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 99;
}

// Unsigned digits in `base`, at least one, no overflow.
std::optional<uint64_t> ParseDigits(std::string_view digits, unsigned base) {
  if (digits.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : digits) {
    const int d = DigitValue(c);
    if (d >= static_cast<int>(base)) return std::nullopt;
    // Tests before multiplying, since unsigned arithmetic would wrap silently. In base 10,
    // 1844674407370955161 may still take a 5, giving the largest uint64_t, but not a 6.
    if (value > (std::numeric_limits<uint64_t>::max() - d) / base) return std::nullopt;
    value = value * base + d;
  }
  return value;
}

// The sign is kept apart from the magnitude, so "-0x1F" gives negative and 31. A second sign fails
// as a non-digit.
std::optional<YamlNumber> ParseInteger(std::string_view text) {
  YamlNumber number;
  number.is_integer = true;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    number.negative = text[0] == '-';
    text.remove_prefix(1);
  }
  std::optional<uint64_t> magnitude;
  if (text.starts_with("0x")) {
    magnitude = ParseDigits(text.substr(2), 16);
  } else if (text.starts_with("0b")) {
    // The size test leaves a lone "0" to the decimal branch. "010" is 8, while "08" is not octal
    // and is then read by ParseYamlNumber as the floating-point 8.
    magnitude = ParseDigits(text.substr(2), 2);
  } else if (text.size() > 1 && text[0] == '0') {
    magnitude = ParseDigits(text.substr(1), 8);
  } else {
    magnitude = ParseDigits(text, 10);
  }
  if (!magnitude) return std::nullopt;
  number.magnitude = *magnitude;
  return number;
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool LooksLikeFloat(std::string_view s) {
  size_t i = 0;
  // Moves the shared index past a run of digits and returns its length, so 0 means that none were
  // there.
  const auto digits = [&] {
    const size_t start = i;
    while (i < s.size() && IsDigit(s[i])) ++i;
    return i - start;
  };
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (digits() == 0) return false;
  } else {
    if (digits() == 0) return false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      // The count is ignored because "5." is valid, whereas "." alone is refused above.
      digits();
    }
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == s.size();
}

// The sign of an infinity is carried in value; negative stays false, as it serves integers only.
std::optional<YamlNumber> ParseSpecialFloat(std::string_view text) {
  YamlNumber number;
  for (std::string_view inf : {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF"}) {
    if (text == inf) {
      number.value = std::numeric_limits<double>::infinity();
      return number;
    }
  }
  for (std::string_view inf : {"-.inf", "-.Inf", "-.INF"}) {
    if (text == inf) {
      number.value = -std::numeric_limits<double>::infinity();
      return number;
    }
  }
  for (std::string_view nan : {".nan", ".NaN", ".NAN"}) {
    if (text == nan) {
      number.value = std::numeric_limits<double>::quiet_NaN();
      return number;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<bool> ParseYamlTruth(std::string_view text) {
  for (std::string_view word :
       {"y", "Y", "yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"}) {
    if (text == word) return true;
  }
  for (std::string_view word :
       {"n", "N", "no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"}) {
    if (text == word) return false;
  }
  return std::nullopt;
}

std::optional<YamlNumber> ParseYamlNumber(std::string_view text) {
  if (auto special = ParseSpecialFloat(text)) return special;
  // Only texts that begin like a number are numbers at all ("_1" is a word).
  if (text.empty() || !(IsDigit(text[0]) || text[0] == '+' || text[0] == '-' || text[0] == '.')) {
    return std::nullopt;
  }
  std::string plain;
  plain.reserve(text.size());
  for (char c : text) {
    if (c != '_') plain += c;
  }
  if (auto integer = ParseInteger(plain)) return integer;
  // Needed before from_chars, which would also accept words such as "-inf" that are not YAML
  // numbers. It also refuses an empty text, so plain[0] below exists.
  if (!LooksLikeFloat(plain)) return std::nullopt;
  // from_chars takes a leading minus but not a plus.
  const std::string_view digits =
      (plain[0] == '+') ? std::string_view(plain).substr(1) : std::string_view(plain);
  YamlNumber number;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number.value,
                                         std::chars_format::general);
  // An out-of-range number still sets end past its last character, so "1e400" passes this test and
  // reaches the strtod branch.
  if (end != digits.data() + digits.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Beyond a double's range: strtod gives the infinity or the zero it rounds to. The service
    // never changes the C locale, so "." is its decimal point.
    number.value = std::strtod(std::string(digits).c_str(), nullptr);
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  return number;
}

}  // namespace morvalen::commons::config

// The YAML 1.1 readings of plain scalars that configuration values rely on, applied to the scalar's
// text: the truth words, integers with 0x, leading-0 octal and 0b forms and "_" between digits,
// and floating-point numbers (which integer fields take cut toward zero).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace morvalen::commons::config {

// true for y Y yes Yes YES true True TRUE on On ON, false for n N no No NO false False FALSE off
// Off OFF, nothing for any other text.
std::optional<bool> ParseYamlTruth(std::string_view text);

struct YamlNumber {
  bool is_integer = false;
  bool negative = false;   // integers: the sign
  uint64_t magnitude = 0;  // integers
  double value = 0;        // floating-point numbers
};

// The number a plain scalar stands for, or nothing when it is not one. An integer too large for
// 64 bits is read as a floating-point number, as YAML 1.1 readers do.
std::optional<YamlNumber> ParseYamlNumber(std::string_view text);

}  // namespace morvalen::commons::config

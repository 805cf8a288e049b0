// The TOML reader: decodes a TOML text into a slot in place. Keys match a record's fields as the
// JSON reader's do, with `toml` entries in place of `json` entries.
#pragma once

#include <cstddef>
#include <string_view>

#include "commons/config/fields.h"
#include "commons/error.h"

namespace morvalen::commons::config {

// `source` names the text in error texts (a file name), or is empty.
Error DecodeToml(std::string_view text, Slot slot, std::string_view source);

// An upper bound of the nesting depth that `text` parses into: one level per key segment, per
// table header segment and per opening bracket or brace. The TOML parser recurses once per key
// segment, so a key of many thousand segments must be refused before it is parsed.
size_t TomlNestingBound(std::string_view text);

}  // namespace morvalen::commons::config

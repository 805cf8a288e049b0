// The YAML reader: decodes one YAML document into a slot in place, with YAML 1.1 scalar readings.
// A null word sets the slot to its zero value; a record takes a mapping whose keys are its fields'
// `yaml` entries or lower-case names, matched exactly, with unknown keys ignored; a list takes a
// sequence and is replaced by it; text takes any scalar as written.
#pragma once

#include <string_view>

#include "commons/config/fields.h"
#include "commons/error.h"

namespace morvalen::commons::config {

// `source` names the text in error texts: a file, an environment variable, a field's default.
// An empty document (blank, or only comments) changes nothing.
Error DecodeYaml(std::string_view text, Slot slot, std::string_view source);

}  // namespace morvalen::commons::config

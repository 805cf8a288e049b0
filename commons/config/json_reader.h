// The JSON reader: decodes a JSON text into a slot in place. Keys match a record's fields exactly,
// else without regard to letter case; unknown keys are ignored; null leaves a field as it is but
// makes a reference or a list absent; integer fields take only whole numbers written without
// fraction or exponent (and unsigned ones no "-0") that fit the field.
#pragma once

#include <string_view>

#include "commons/config/fields.h"
#include "commons/error.h"

namespace morvalen::commons::config {

// `source` names the text in error texts (a file name), or is empty.
Error DecodeJson(std::string_view text, Slot slot, std::string_view source);

}  // namespace morvalen::commons::config

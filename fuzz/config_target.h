// fuzz_config: arbitrary bytes as configuration loaded into the service's record with the
// loader's Load.
//
// Input: the first byte picks the mode (its value modulo 4): 0 config.json, 1 config.yaml,
// 2 config.toml with the rest of the input as the file, 3 an environment value: the second byte
// picks one of the record's variables (modulo their number, first names then upper-case ones)
// and the rest, up to a NUL byte, is its value, over a config.json that sets both addresses.
//
// Properties: every load ends with success or an error whose text is one line of text; a
// successful load leaves every field in range (both addresses set, the timeouts and sizes that
// default when zero not zero); a successful JSON load agrees with the JSON library's reading of
// the file for the fields it names unambiguously (addresses, PongTimeout, MaxMessageSize,
// UseBinaryMessage, with their defaults).
#pragma once

#include <string_view>

#include "commons/error.h"

namespace morvalen::fuzz {

Error CheckConfig(std::string_view input);

}  // namespace morvalen::fuzz

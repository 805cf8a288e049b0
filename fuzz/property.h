// What a fuzz check reports: success, or the property that one input broke. The checks are plain
// functions of the input bytes, shared by the libFuzzer executables and by the replay test that
// runs the committed corpus in the ordinary build.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "commons/error.h"

namespace morvalen::fuzz {

// One fuzz check: success, or the broken property as an error.
using CheckFunc = Error (*)(std::string_view input);

// The error for a broken property: "<property>: <detail>".
Error Broken(std::string_view property, std::string_view detail = {});

// Bytes shown in a failure message: printable ASCII kept, the rest escaped, long texts cut.
std::string Shown(std::string_view bytes, size_t limit = 160);

// Runs one libFuzzer input through `check`. A broken property is written to the log and aborts
// the process, so that libFuzzer keeps the input as a crash.
int RunForFuzzer(CheckFunc check, const uint8_t* data, size_t size);

}  // namespace morvalen::fuzz

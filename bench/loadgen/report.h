// What a run prints: a table for people, or one JSON line for scripts.
#pragma once

#include <string>

#include "bench/loadgen/engine.h"

namespace morvalen::loadgen {

std::string FormatTable(const Report& report);
std::string FormatJson(const Report& report);

}  // namespace morvalen::loadgen

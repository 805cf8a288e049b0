// The fuzz targets by name, as their corpus directories are named.
#pragma once

#include <vector>

#include "fuzz/property.h"

namespace morvalen::fuzz {

struct Target {
  const char* name;
  CheckFunc check;
};

const std::vector<Target>& Targets();

}  // namespace morvalen::fuzz

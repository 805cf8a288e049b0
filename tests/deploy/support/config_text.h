// The service's configuration record as one line of text, every field named, so that tests can
// compare two loads and show what differs.
#pragma once

#include <string>
#include <vector>

#include "commons/error.h"
#include "config/config.h"

namespace morvalen::testing {

std::string ConfigText(const config::Config& c);

// Loads `file` into a fresh record with the service's loader and returns ConfigText of it, or the
// load's error. Environment variables count as they do for the gateway.
Result<std::string> LoadConfigText(const std::string& file);

}  // namespace morvalen::testing

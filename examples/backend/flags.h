// Command-line flags of the example backend:
//   --addr HOST:PORT    listen address (default 127.0.0.1:50051)
//   --delay-ms N        answer every call after N milliseconds
//   --fail-every N      fail every Nth call ...
//   --fail-code C       ... with status code C (default 2, Unknown) ...
//   --fail-msg TEXT     ... and message TEXT
//   --result-size N     pad every result with 'x' to N bytes
//   --threads N         serving threads (default: one per core)
// Each flag is given as "--flag value" or "--flag=value".
#pragma once

#include "commons/error.h"
#include "examples/backend/example_backend.h"

namespace morvalen::examples {

Result<BackendOptions> ParseFlags(int argc, const char* const* argv);

}  // namespace morvalen::examples

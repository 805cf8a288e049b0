// The process figures that Prometheus client libraries export under the names process_*, read
// from /proc/self when scraped.
//
// Thread-safety: the functions keep no state and may run on any thread.
#pragma once

#include <cstdint>

#include "admin/exposition.h"
#include "commons/error.h"

namespace morvalen::admin {

struct ProcessStats {
  double cpu_seconds = 0;         // user and system time
  double start_time_seconds = 0;  // since the Unix epoch
  uint64_t resident_bytes = 0;
  uint64_t virtual_bytes = 0;
  uint64_t open_fds = 0;
  uint64_t max_fds = 0;  // the soft limit; 0 when unlimited
};

// Reads the figures of this process.
Result<ProcessStats> ReadProcessStats();

// Writes the process_* families; nothing when the figures cannot be read.
void WriteProcessStats(TextWriter& out);

}  // namespace morvalen::admin

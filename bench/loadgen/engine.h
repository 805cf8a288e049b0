// Runs one load scenario from the command-line options to a finished report: starts one thread
// per worker, opens the connections, measures a window, closes everything and merges what the
// workers counted.
#pragma once

#include <vector>

#include "bench/loadgen/histogram.h"
#include "bench/loadgen/options.h"
#include "bench/loadgen/proc_watch.h"
#include "bench/loadgen/worker.h"
#include "commons/error.h"

namespace morvalen::loadgen {

struct WatchReport {
  Watch watch;
  ProcSample before;  // idle mode: before the connections were opened
  ProcSample start;   // at the start of the window (idle: once all connections were open)
  ProcSample end;     // at its end
};

struct Report {
  Options options;
  int threads = 0;
  double open_s = 0;    // time to open the connections (throughput, idle)
  double window_s = 0;  // the measured window
  Counters counters;
  Histogram latency;  // nanoseconds
  double loadgen_cpu_s = 0;
  int held = 0;  // idle mode: connections still open at the end of the hold
  std::vector<WatchReport> watches;
  bool incomplete = false;  // some connections could not be opened in time
};

Result<Report> Run(const Options& options);

}  // namespace morvalen::loadgen

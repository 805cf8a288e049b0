// Runs one load scenario from the command-line options to a finished report: starts one thread
// per worker, opens the connections, measures a window, closes everything and merges what the
// workers counted.
#pragma once

#include <utility>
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

// Burst mode: the first watched process tree's memory around the moment every connection sent.
struct BurstReport {
  double s = 0;                 // from the release to the last answer (or the time-out)
  int unanswered = 0;           // connections neither answered nor failed by then
  uint64_t rss_before_kib = 0;  // right before the release, every connection open
  uint64_t peak_rss_kib = 0;    // the highest RSS sampled
  double peak_at_s = 0;         // when, after the release
  uint64_t hwm_kib = 0;         // VmHWM at the end, reset before the release where allowed
  bool hwm_reset = false;
  uint64_t rss_after_kib = 0;  // at the end of the settle
  // (seconds after the release, the highest RSS in KiB sampled in that step), every step
  std::vector<std::pair<double, uint64_t>> series;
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
  // Paced mode: at the start of the paced phase, the connections open and those pinged by then,
  // and whether the go file started it (else the hold's limit did).
  int held_at_go = 0;
  int pinged_at_go = 0;
  bool go_by_file = false;
  BurstReport burst;
  std::vector<WatchReport> watches;
  bool incomplete = false;  // some connections could not be opened in time
};

Result<Report> Run(const Options& options);

}  // namespace morvalen::loadgen

// The load generator's command line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bench/loadgen/proc_watch.h"
#include "bench/loadgen/wire.h"
#include "commons/error.h"

namespace morvalen::loadgen {

enum class Mode {
  kThroughput,  // closed loop: each connection sends, waits for the answer, sends the next
  kChurn,       // each worker: connect, one request, close, again
  kIdle,        // open the connections, hold them while the gateway pings, report memory
  kPaced,       // idle first, then each connection sends at a fixed rate, one request in flight
  kBurst,       // open the connections, then every one sends one request at the same moment
};

struct Options {
  Mode mode = Mode::kThroughput;
  std::string host = "127.0.0.1";
  uint16_t port = 8080;
  std::string path = "/rpc";
  int conns = 16;
  int threads = 0;  // 0: one per core this process may run on, at most one per connection
  double duration_s = 6;
  double warmup_s = 1;
  uint64_t max_requests = 0;  // a bound on the measured requests besides time; 0: none
  double timeout_s = 10;      // connect, handshake and each answer
  int connect_parallel = 32;  // handshakes in flight per thread while opening
  bool idle_request = true;   // idle mode: one verified request on each connection before holding
  // Local addresses the connections are made from, in turn; none: the system chooses. Several
  // addresses give several ranges of ephemeral ports towards one gateway address.
  std::vector<std::string> sources;
  double rate = 1;        // paced mode: requests per second on each connection
  double hold_s = 10;     // paced mode: the longest hold before the paced phase
  std::string go_file;    // paced mode: the paced phase starts once this file exists
  double settle_s = 10;   // burst mode: how long memory is sampled after the last answer
  double sample_ms = 10;  // burst mode: how often the first watched process's RSS is read
  // A handshake refused with 503 and Retry-After is tried again after that many seconds, for at
  // most this long from the connection's first attempt; 0: a refusal is a connection failure.
  double retry_refused_s = 0;
  WireOptions wire;
  std::vector<Watch> watches;
  std::string label;
  std::string ready_file;  // idle and paced mode: written once every connection is open
  bool json = false;
  bool buckets = false;  // the JSON report also holds the latency histogram's buckets
};

std::string Usage();
// Fails with a text naming the offending argument; "help" when --help was asked for.
Result<Options> ParseOptions(int argc, char** argv);
const char* ModeName(Mode mode);

}  // namespace morvalen::loadgen

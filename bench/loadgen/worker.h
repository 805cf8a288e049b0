// One load thread: its io_context, its connections, and what they have counted. Nothing in a
// Worker is shared with other threads except the atomics, which the main thread polls; the main
// thread reads the rest only after the worker's thread has been joined.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "bench/loadgen/histogram.h"
#include "bench/loadgen/options.h"
#include "bench/loadgen/wire.h"

namespace morvalen::loadgen {

using Clock = std::chrono::steady_clock;
using Ws = boost::beast::websocket::stream<boost::beast::tcp_stream>;

struct Counters {
  uint64_t ok = 0;             // measured answers that were exactly right
  uint64_t errors = 0;         // measured answers that were error records
  uint64_t wrong = 0;          // measured answers that were neither
  uint64_t unmeasured = 0;     // answers outside the window (warm-up, after the end)
  uint64_t conn_failures = 0;  // connect or handshake failed
  uint64_t dropped = 0;        // connections lost while in use
  uint64_t opened = 0;         // handshakes completed
  uint64_t refused = 0;        // handshakes refused with 503, tried again (--retry-refused)
  double retry_after_s = 0;    // the Retry-After seconds of those refusals, summed
  uint64_t pings = 0;          // pings received (idle, paced)
  uint64_t pinged = 0;         // connections that received at least one ping (idle, paced)
  uint64_t first_answers = 0;  // idle, paced: answers to the request made on opening, also
                               // counted as ok, errors or wrong
  uint64_t late = 0;           // paced: requests sent after their time, the previous answer late
  uint64_t request_bytes = 0;  // burst: bytes of the requests written
  uint64_t answer_bytes = 0;   // burst: bytes of the answers read
  std::string first_error;     // a sample of each kind of trouble, for the report
  std::string first_wrong;
  std::string first_failure;

  void Merge(const Counters& other);
  void Note(std::string& sample, std::string_view text);
};

struct Window {
  Clock::time_point start = Clock::time_point::max();
  Clock::time_point end = Clock::time_point::max();
};

class Worker {
 public:
  Worker(const Options& options, const Wire& wire, int index,
         boost::asio::ip::tcp::endpoint endpoint,
         const std::vector<boost::asio::ip::address>& sources);

  const Options& options;
  const Wire& wire;
  const int index;
  const boost::asio::ip::tcp::endpoint endpoint;
  // Local addresses to connect from, by connection number in turn; empty: any.
  const std::vector<boost::asio::ip::address>& sources;
  boost::asio::io_context ioc{1};
  Histogram latency;
  Counters counters;
  Window window;
  std::atomic<int> attempts_done{0};  // connection attempts finished, successful or not
  std::atomic<int> alive{0};          // connections open right now
  std::atomic<int> pinged_now{0};     // connections pinged so far (Counters::pinged, live)
  std::atomic<int> finished{0};       // burst: connections whose answer was read, or that failed
  std::atomic<int> in_flight{0};      // paced: requests sent and not yet answered
  std::atomic<bool> budget_reached{false};
  Clock::time_point budget_reached_at{};
  uint64_t budget = 0;  // measured requests this thread may complete; 0: no bound
  uint64_t measured = 0;

  // Connections wait here until the measured phase begins.
  boost::asio::steady_timer go{ioc, Clock::time_point::max()};
  bool released = false;
  bool closing = false;  // the run is over: connections closed now were not lost
  // Called on the worker's thread: sets the window and lets the waiting connections go.
  void Release(Window w);
  // Called on the worker's thread: ends the run and closes every open connection's socket.
  void CloseAll();

  void Track(Ws* ws) { open_.insert(ws); }
  void Untrack(Ws* ws) { open_.erase(ws); }

  // Records one answer that completed at `done`; returns false when the connection should stop.
  bool Account(Verdict verdict, std::string_view answer, Clock::time_point sent,
               Clock::time_point done);
  bool ShouldStop(Clock::time_point now) const {
    return now >= window.end || budget_reached.load(std::memory_order_relaxed);
  }

 private:
  std::unordered_set<Ws*> open_;
};

}  // namespace morvalen::loadgen

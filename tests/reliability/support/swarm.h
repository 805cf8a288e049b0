// A crowd of WebSocket clients on one Asio thread, for scale and soak runs against the gateway:
// thousands of idle connections that answer every ping with a pong and count them, closed-loop
// workers whose every answer is checked byte for byte, and churners that connect, ask once and
// leave. No thread per connection: one io_context serves them all.
//
//   Swarm swarm(gateway.port());
//   ASSERT_EQ(swarm.OpenIdle(10000, 256, 60s), 10000);
//   swarm.StartWorkers(64);
//   swarm.StartChurn(16);
//   ...
//   swarm.StopLoad(10s);
//   swarm.DropIdle(Swarm::Drop::kMixed);
//   EXPECT_EQ(swarm.counters().wrong.load(), 0);
//
// Thread-safety: the control operations are called from one test thread; the counters may be
// read from any thread at any time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "commons/async.h"

namespace morvalen::reliability {

class Swarm {
 public:
  struct Counters {
    std::atomic<int64_t> opened{0};       // connections past a 101 answer
    std::atomic<int64_t> open_failed{0};  // connects or handshakes that failed
    std::atomic<int64_t> dropped{0};      // connections the gateway ended while they were held
    std::atomic<int64_t> pings{0};        // pings received by idle connections
    std::atomic<int64_t> pinged{0};       // idle connections that have seen at least one ping
    std::atomic<int64_t> pinged_twice{0};
    std::atomic<int64_t> sent{0};      // requests of workers and churners
    std::atomic<int64_t> answered{0};  // answers that matched their request
    std::atomic<int64_t> wrong{0};     // answers that did not, or connections lost mid-request
    std::atomic<int64_t> churned{0};   // churner rounds completed
  };
  enum class Drop { kClose, kReset, kMixed };

  explicit Swarm(int port);
  ~Swarm();
  Swarm(const Swarm&) = delete;
  Swarm& operator=(const Swarm&) = delete;

  // Opens `n` idle connections with at most `parallel` connects and handshakes in progress;
  // returns the number that got through once every attempt has ended or `limit` has passed.
  int64_t OpenIdle(int n, int parallel, std::chrono::milliseconds limit);
  // Closed-loop workers on connections of their own, each sending its next request when the last
  // has been answered.
  void StartWorkers(int n);
  // Churners, each repeating: connect, handshake, one request, leave (FIN and reset in turn).
  void StartChurn(int n);
  // Asks workers and churners to end after their current step; false when they are still
  // running once `limit` has passed.
  bool StopLoad(std::chrono::milliseconds limit);
  // Drops every idle connection at once; returns when all are closed.
  void DropIdle(Drop how);

  // The idle connections held now that have seen at least `pings` pings.
  int64_t IdleWithPings(int64_t pings);

  const Counters& counters() const { return counters_; }
  // The first answer that did not match, with what was expected; "" when none.
  std::string FirstWrong() const;

 private:
  struct Peer;
  Task<void> openSome(int n, std::shared_ptr<std::atomic<int>> finished);
  Task<void> idleLoop(std::shared_ptr<Peer> peer);
  Task<void> worker(int index);
  Task<void> churner(int index);
  void noteWrong(std::string text);

  const int port_;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
  Counters counters_;
  std::atomic<bool> stop_load_{false};
  std::atomic<int> load_running_{0};
  std::atomic<int> next_id_{0};
  std::vector<std::shared_ptr<Peer>> idle_;  // touched on the swarm's thread only
  mutable std::mutex wrong_mtx_;
  std::string first_wrong_;
};

}  // namespace morvalen::reliability

// Clients in closed loops against the gateway, for the tests that change the backends under load.
// Client N sends METHOD("cN", "<id>") with ids 1, 2, ..., waits for the answer and hands it to the
// test's sorter, until stopped. A send that fails or an answer that does not come within the limit
// ends that client's loop; an answer the sorter does not expect is kept as the client's first
// wrong one, and the loop goes on.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace morvalen::reliability {

struct LoopAnswer {
  int client;
  int64_t id;
  int phase;  // the test's phase when the request was sent
  const std::vector<std::string>& params;
  const std::string& payload;
};

class ClosedLoops {
 public:
  // Counts the answer where it belongs; false when it is none that the test expects.
  using Sorter = std::function<bool(const LoopAnswer&)>;

  struct Client {
    int64_t sent = 0;
    int64_t answered = 0;
    std::string wrong;  // the first failure or unexpected answer, with its request
  };

  // The loops start at once; `phase` is read before each request is sent.
  ClosedLoops(int port, int clients, std::string method, std::function<int()> phase, Sorter sort);
  ~ClosedLoops();
  ClosedLoops(const ClosedLoops&) = delete;
  ClosedLoops& operator=(const ClosedLoops&) = delete;

  // Ends every loop after its current request; the counts are final from then on.
  void Stop();
  const Client& client(int i) const { return clients_[i]; }

 private:
  void run(int index);

  const int port_;
  const std::string method_;
  const std::function<int()> phase_;
  const Sorter sort_;
  std::vector<Client> clients_;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

}  // namespace morvalen::reliability

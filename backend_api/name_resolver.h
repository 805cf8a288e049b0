// Name resolution for backend connections on a thread of its own, so that no I/O thread waits for
// the system's resolver and nothing is set up lazily while a connection is being made: Asio's
// resolver makes its thread and poller on first use, which fails (by throwing) exactly when the
// process is short of descriptors.
//
//   resolver.Resolve("backend", "50051", [](Resolution r) { ... });  // runs on the resolver thread
//
// Thread-safety: Resolve and Stop may be called from any thread.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace morvalen::server_grpc {

struct Resolution {
  std::vector<boost::asio::ip::tcp::endpoint> endpoints;  // in the order the system gave them
  std::string error;                                      // empty on success
  bool local_failure = false;  // failed for want of descriptors or memory here
};

class NameResolver {
 public:
  using Done = std::function<void(Resolution)>;

  NameResolver();
  ~NameResolver();
  NameResolver(const NameResolver&) = delete;
  NameResolver& operator=(const NameResolver&) = delete;

  // Resolves host and port (a number) to every TCP address they have; `done` runs on the
  // resolver's thread. After Stop, requests are dropped without an answer.
  void Resolve(std::string host, std::string port, Done done);
  // Ends the thread; requests not yet answered are dropped.
  void Stop();

 private:
  struct Request {
    std::string host;
    std::string port;
    Done done;
  };

  void run();

  std::mutex mtx_;  // guards queue_ and stopped_
  std::condition_variable wake_;
  std::deque<Request> queue_;
  bool stopped_ = false;
  std::thread thread_;
};

// Resolves at once on the calling thread.
Resolution ResolveNow(const std::string& host, const std::string& port);

}  // namespace morvalen::server_grpc

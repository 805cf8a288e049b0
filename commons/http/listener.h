// Listener: serves a handler table on one TCP address with one io_context per I/O thread.
//
// Thread-safety: Listen and Serve are called from one thread; StopAccepting and Stop from any
// thread. Context is for start-up, before Serve.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "commons/error.h"
#include "commons/http/http.h"
#include "commons/http/open_connections.h"

namespace morvalen::http {

class Listener {
 public:
  // `threads` 0 means one per core this process may run on.
  explicit Listener(const HandlerTable& table, unsigned threads = 0);
  ~Listener();

  // Binds `addr` ("host:port"; an empty host listens on all interfaces, dual-stack where the
  // machine has IPv6).
  Error Listen(const std::string& addr);
  uint16_t Port() const;
  // Serves on the calling thread and threads-1 more until Stop or a lasting accept failure.
  Error Serve();
  // Closes the listening socket at once, so that new connections are refused; the connections
  // already accepted go on being served.
  void StopAccepting();
  // Stops accepting and drains the plain HTTP connections (commons/http/open_connections.h): a
  // keep-alive connection waiting with no byte of a request come closes at once, one receiving or
  // answering a request closes after that answer, which says "Connection: close". `allClosed`
  // runs on an I/O thread once none is left. WebSocket connections have left the listener and
  // are not waited for.
  void Drain(std::function<void()> allClosed);
  // Stops accepting and ends every I/O thread: Serve returns. What is still on the threads is
  // destroyed with the listener.
  void Stop();

  // The I/O threads' contexts, one per thread, for start-up to make per-thread state for: a
  // connection is served on Context(i) with Exchange::io_thread() i. Each context is run by its
  // one thread while Serve runs, and not at all before or after.
  unsigned Threads() const { return static_cast<unsigned>(contexts_.size()); }
  boost::asio::io_context& Context(unsigned index) { return *contexts_[index]; }

 private:
  Task<void> acceptLoop();
  unsigned nextThread();

  const HandlerTable& table_;
  // One per I/O thread, beside its context; they outlive the contexts (and the connections).
  std::vector<std::unique_ptr<OpenConnections>> connections_;
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
  std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
  size_t next_ = 0;
  Error accept_error_;
  std::atomic<bool> accepting_{true};
};

// The number of cores this process may run on (its CPU affinity), at least 1.
unsigned UsableCores();

}  // namespace morvalen::http

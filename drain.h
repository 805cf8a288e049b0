// Drain: the gateway's orderly stop on SIGTERM or SIGINT. Its own thread waits for the signals;
// on the first it stops the listener accepting (new connections are refused at once) and asks
// the server to drain: every request already read is answered, every client then gets a close
// frame with 1001 and is disconnected as usual. The listener's plain HTTP connections drain too:
// one waiting for a request closes at once, one receiving or answering a request closes after
// that answer. Once no client and no HTTP connection is left, or `timeout` after the signal, it
// logs how many clients were closed and how many were dropped and stops the listener, so that
// Serve returns. A second signal during the drain ends it at once, as the time-out does.
//
//   Drain drain(listener, *server, std::chrono::seconds(cfg.Admin.ShutdownTimeout));
//   drain.Start();
//   Error err = listener.Serve();  // returns when the drain has ended
//
// Thread-safety: Start and the destructor from one thread; draining() from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include "commons/http/listener.h"
#include "server/interfaces.h"

namespace morvalen {

class Drain {
 public:
  Drain(http::Listener& listener, server::Server& server, std::chrono::seconds timeout);
  // Stops waiting for signals and joins the thread.
  ~Drain();
  Drain(const Drain&) = delete;
  Drain& operator=(const Drain&) = delete;

  // Installs the signal handling and starts the drain's thread.
  void Start();
  // True from the first signal on.
  bool draining() const { return draining_.load(std::memory_order_relaxed); }

 private:
  void awaitSignal();
  void onSignal(int signal);
  // On the drain's thread: `clients` or the HTTP connections are all gone; the drain ends once
  // both are.
  void onGone(bool clients);
  // Ends the drain, once: logs its outcome and stops the listener.
  void finish();

  http::Listener& listener_;
  server::Server& server_;
  const std::chrono::seconds timeout_;
  boost::asio::io_context io_{1};
  boost::asio::signal_set signals_{io_};
  boost::asio::steady_timer deadline_{io_};
  std::atomic<bool> draining_{false};
  // On the drain's thread only.
  bool finished_ = false;
  bool clientsGone_ = false;
  bool connectionsGone_ = false;
  std::thread thread_;
};

}  // namespace morvalen

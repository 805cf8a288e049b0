// The admin listener: a second plain-HTTP listener, served to any peer on one thread of its own,
// for probes and scrapes.
//   GET /healthz  200 "ok\n" while the process serves: every I/O thread runs a task posted to it
//                 within a second; else 503 "I/O thread stalled\n"
//   GET /readyz   200 "ok\n" when the gateway can serve; else 503 "draining\n", "overloaded\n"
//                 or "backend unavailable\n"
//   GET /metrics  the Prometheus text exposition of the Metrics
// Every other path is 404; HEAD is answered as GET without the body.
//
//   AdminServer admin(metrics, {.draining = [&] { return drain.started(); },
//                               .backend_connected = [&] { return backend.AnyReady(); }},
//                     io_threads);
//   if (Error err = admin.Start(config.Admin.Addr); !err.ok()) log::Fatal(err.Text());
//   ...
//   admin.Stop();  // before what the callbacks read, and the I/O threads' contexts, go away
//
// Thread-safety: Start and Stop from one thread. The readiness callbacks and the metrics' scrape
// callbacks run on the admin thread, and so do the posts to the I/O threads.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "admin/liveness.h"
#include "admin/metrics.h"
#include "commons/error.h"
#include "commons/http/http.h"
#include "commons/http/listener.h"

namespace morvalen::admin {

// A backend call that succeeded this recently shows the backend reachable even while no
// connection reads ready (between a connection's loss and its replacement).
inline constexpr std::chrono::seconds kRecentBackendSuccess{5};

struct Readiness {
  // True once the gateway has begun to drain. Empty: never.
  std::function<bool()> draining;
  // True while the memory guard sheds load. Empty: never.
  std::function<bool()> overloaded;
  // True while a backend connection is ready. Empty: only recent successful calls count.
  std::function<bool()> backend_connected;
};

class AdminServer {
 public:
  // `io_threads`: one post per I/O thread, for /healthz; none, and /healthz asks no thread.
  AdminServer(const Metrics& metrics, Readiness readiness,
              std::vector<PostToThread> io_threads = {});
  ~AdminServer();
  AdminServer(const AdminServer&) = delete;
  AdminServer& operator=(const AdminServer&) = delete;

  // Binds `addr` ("host:port") and serves on the admin thread; the listener's error otherwise.
  Error Start(const std::string& addr);
  uint16_t Port() const { return listener_.Port(); }
  // Stops serving and joins the admin thread; nothing after it calls back. Safe to repeat. A
  // keep-alive connection is closed after the answer in progress (if any), which says
  // "Connection: close"; the stop waits for those answers 2 seconds at most.
  void Stop();

  // The body of a 503 from /readyz, or empty when ready.
  std::string NotReadyReason(Metrics::Clock::time_point now) const;

 private:
  void handle(const std::string& path, std::function<Task<void>(http::Exchange&)> answer);
  Task<void> health(http::Exchange& ex) const;

  const Metrics& metrics_;
  Readiness readiness_;
  const std::vector<PostToThread> io_threads_;
  http::HandlerTable table_;
  http::Listener listener_;
  std::thread thread_;
};

}  // namespace morvalen::admin

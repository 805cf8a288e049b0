// BackendClient: the gateway's client of the backend, the one owner of everything behind Dial and
// Exec: its I/O threads (for the shared transports and the spreading of connections over a
// target's addresses), the name resolver's thread, the targets with their transports, and the
// call trace recorder behind the diagnostic pages. Start-up makes one and hands it down; it shuts
// down in order: every transport is closed, every call in flight ends with its error, and then
// its threads end.
//
//   BackendClient backend;
//   Result<std::shared_ptr<ClientConn>> cc = Dial(backend, "dns:///backend:50051");
//   auto stub = NewMorvalenApiServerClient(*cc);
//   Result<ExecOutput> out = co_await stub->Exec(CallContext{}, EncodeInput("t", "m", {}));
//   ...
//   backend.Shutdown();  // or its destructor
//
// Handles, stubs and calls must not outlive the client; after Shutdown they fail with "the client
// connection is closing".
//
// Thread-safety: every operation may be called from any thread.
#pragma once

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "backend_api/backend_health.h"
#include "backend_api/client_conn.h"
#include "backend_api/name_resolver.h"
#include "backend_api/target.h"
#include "backend_api/trace.h"

namespace morvalen::server_grpc {

class BackendClient {
 public:
  // The I/O threads of the shared transports: the gateway's calls go on the transports of its own
  // I/O threads, so these carry only calls made elsewhere (tools, tests) and the first connection.
  static constexpr int kIoThreads = 4;

  BackendClient();
  ~BackendClient();
  BackendClient(const BackendClient&) = delete;
  BackendClient& operator=(const BackendClient&) = delete;

  Result<std::shared_ptr<ClientConn>> Dial(const std::string& target);
  // Closes every transport (their calls end with "the client connection is closing") and ends the
  // client's threads. A second call does nothing.
  void Shutdown();

  // Whether a backend connection is ready, or a call succeeded a moment ago (BackendHealth).
  bool Reachable() const { return common_->health.Reachable(); }
  // The backend connections by state.
  TransportCounts CountTransports() const { return common_->health.Counts(); }
  const TraceRecorder& traces() const { return common_->recorder; }

 private:
  struct IoThread {
    boost::asio::io_context io{1};
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work{
        io.get_executor()};
    std::promise<void> ended;
    std::future<void> done = ended.get_future();
    std::thread thread;
  };

  H2Strand nextExecutor();
  void armRebalance();

  const std::shared_ptr<BackendCommon> common_ = std::make_shared<BackendCommon>();
  NameResolver resolver_;
  std::vector<std::unique_ptr<IoThread>> threads_;
  std::atomic<unsigned> next_thread_{0};
  // On the first I/O thread: every second, one step of each target towards an even spread.
  std::optional<boost::asio::steady_timer> rebalance_;
  std::mutex mtx_;  // guards targets_ and shut_
  std::unordered_map<std::string, std::shared_ptr<Target>> targets_;
  bool shut_ = false;
};

}  // namespace morvalen::server_grpc

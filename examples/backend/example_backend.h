// The example backend: a MorvalenApiServer that answers exec deterministically, with
//
//   result = target + "." + method + "(" + params joined by "," + ")"
//
// padded with 'x' to `result_size` bytes when shorter; identity.whoami answers with the identity
// the gateway sent (and logs it), as a sample of a backend's check. It can delay every answer and
// fail every Nth call with a chosen status, to play a slow or failing backend. It serves on all
// cores with grpc++'s asynchronous API: one completion queue and one thread per core, no thread per
// call, and delays wait on alarms rather than on threads.
//
// Thread-safety: Start and Shutdown are called from one thread; calls are served on the
// backend's own threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include "backend_api/server_grpc.grpc.pb.h"
#include "commons/error.h"
#include "commons/status_codes.h"

namespace morvalen::examples {

struct BackendOptions {
  std::string addr = "127.0.0.1:50051";
  int64_t delay_ms = 0;
  int64_t fail_every = 0;  // 0: never fail
  int32_t fail_code = status_codes::kUnknown;
  std::string fail_msg = "failed by request";
  int64_t result_size = 0;  // 0: no padding
  int threads = 0;          // 0: one per core
};

// The answer to one call, by the rule above.
std::string ExampleResult(const ServerInput& in, int64_t result_size);

// The gateway's identity metadata of a call (x-morvalen-subject, -identity, -claim-*) as a JSON
// object: the answer to identity.whoami, which the backend also logs.
inline constexpr std::string_view kIdentityPrefix = "x-morvalen-";
std::string IdentityResult(const grpc::ServerContext& ctx);

class ExampleBackend {
 public:
  explicit ExampleBackend(BackendOptions options);
  ExampleBackend(const ExampleBackend&) = delete;
  ExampleBackend& operator=(const ExampleBackend&) = delete;
  ~ExampleBackend();  // shuts down

  // Binds and starts serving; returns the bound port (useful with port 0).
  Result<int> Start();
  // Stops serving: in-flight calls are cancelled, and the threads are joined.
  void Shutdown();
  uint64_t calls() const { return calls_.load(); }

 private:
  class Call;
  // One completion queue with its thread. Nothing may be queued on it once it is shut down, so
  // everything that queues work checks `stopping` under `mtx` first.
  struct Lane {
    std::unique_ptr<grpc::ServerCompletionQueue> cq;
    std::mutex mtx;
    bool stopping = false;
    std::unordered_set<Call*> delayed;  // calls waiting on their alarm, cancelled at shutdown
    std::thread thread;
  };
  void serve(Lane& lane);

  BackendOptions options_;
  MorvalenApiServer::AsyncService service_;
  std::unique_ptr<grpc::Server> server_;
  std::vector<std::unique_ptr<Lane>> lanes_;
  std::atomic<uint64_t> calls_{0};
};

}  // namespace morvalen::examples

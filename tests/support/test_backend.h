// TestBackend: a real grpc++ MorvalenApiServer in the test process, answering as the example
// backend does (target.method(p1,p2,...)) unless a test installs its own behaviour. It can be
// stopped and started again on the same port to play a backend that goes down and comes back.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <grpcpp/grpcpp.h>

#include "backend_api/server_grpc.grpc.pb.h"

namespace morvalen::testing {

class TestBackend {
 public:
  using Behaviour = std::function<grpc::Status(const ServerInput&, ServerOutput*)>;
  // A behaviour that sees the call's server context (whether the caller has cancelled it).
  using ContextBehaviour =
      std::function<grpc::Status(grpc::ServerContext*, const ServerInput&, ServerOutput*)>;

  // Listens on 127.0.0.1:port (0 picks a free port).
  explicit TestBackend(int port = 0);
  ~TestBackend();

  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  void SetBehaviour(Behaviour behaviour);
  void SetContextBehaviour(ContextBehaviour behaviour);
  void Stop();
  void Start();
  int calls() const { return calls_.load(); }

  static std::string ExampleResult(const ServerInput& in);

 private:
  class Service;
  void startOn(int port);

  int port_ = 0;
  std::unique_ptr<Service> service_;
  std::unique_ptr<grpc::Server> server_;
  std::atomic<int> calls_{0};
};

}  // namespace morvalen::testing

/*
 * Runs a gRPC server inside the test process around one handler object that outlives it. The
 * handler is created once and each start builds a new grpc::Server on it, so an installed
 * behaviour and the call count carry over a stop and restart. Server threads and the test thread
 * share the behaviour under a mutex and the count as an atomic.
 */
#include "tests/support/test_backend.h"

namespace morvalen::testing {

class TestBackend::Service final : public MorvalenApiServer::Service {
 public:
  explicit Service(std::atomic<int>* calls) : calls_(calls) {}
  grpc::Status exec(grpc::ServerContext* ctx, const ServerInput* in, ServerOutput* out) override {
    ++*calls_;
    ContextBehaviour behaviour;
    {
      // Copied under the lock but run outside it, so a behaviour that blocks holds up neither Set
      // nor other calls.
      std::lock_guard lock(mu_);
      behaviour = behaviour_;
    }
    if (behaviour) return behaviour(ctx, *in, out);
    out->set_result(ExampleResult(*in));
    return grpc::Status::OK;
  }
  void Set(ContextBehaviour b) {
    std::lock_guard lock(mu_);
    behaviour_ = std::move(b);
  }

 private:
  std::atomic<int>* calls_;
  std::mutex mu_;
  ContextBehaviour behaviour_;
};

TestBackend::TestBackend(int port) : service_(std::make_unique<Service>(&calls_)) { startOn(port); }

TestBackend::~TestBackend() { Stop(); }

void TestBackend::startOn(int port) {
  grpc::ServerBuilder builder;
  int selected = 0;
  builder.AddListeningPort("127.0.0.1:" + std::to_string(port), grpc::InsecureServerCredentials(),
                           &selected);
  builder.RegisterService(service_.get());
  server_ = builder.BuildAndStart();
  // Keeps the port actually bound, so after a start with port 0 a later Start asks for the same
  // port again.
  port_ = selected;
}

void TestBackend::SetBehaviour(Behaviour behaviour) {
  // An empty function must stay empty: wrapped in the lambda below it would look installed and
  // throw std::bad_function_call when run.
  if (!behaviour) return service_->Set(nullptr);
  service_->Set([b = std::move(behaviour)](grpc::ServerContext*, const ServerInput& in,
                                           ServerOutput* out) { return b(in, out); });
}

void TestBackend::SetContextBehaviour(ContextBehaviour behaviour) {
  service_->Set(std::move(behaviour));
}

void TestBackend::Stop() {
  if (server_) {
    // A deadline of now cancels calls still in flight instead of letting them finish.
    server_->Shutdown(std::chrono::system_clock::now());
    server_->Wait();
    server_.reset();
  }
}

void TestBackend::Start() {
  if (!server_) startOn(port_);
}

std::string TestBackend::ExampleResult(const ServerInput& in) {
  std::string out = in.target() + "." + in.method() + "(";
  for (int i = 0; i < in.params_size(); ++i) {
    if (i > 0) out += ",";
    out += in.params(i);
  }
  return out + ")";
}

}  // namespace morvalen::testing

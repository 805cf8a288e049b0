/*
 * Answers exec calls asynchronously on a set of lanes, each with its own completion queue and a
 * thread that drains it. A Call queues itself as the tag of its own operations, so the thread gets
 * the Call back with each completion and moves it on: request taken, optional delay, answer sent,
 * deletion. Lanes share the options, the service and the call counter. Shutdown relies on each
 * lane's mutex and stopping flag to keep new work off a queue that is about to close.
 */
#include "examples/backend/example_backend.h"

#include <grpcpp/alarm.h>
#include <grpcpp/security/server_credentials.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <utility>

#include "commons/log/log.h"

namespace morvalen::examples {

std::string ExampleResult(const ServerInput& in, int64_t result_size) {
  std::string out = in.target() + "." + in.method() + "(";
  for (int i = 0; i < in.params_size(); ++i) {
    if (i > 0) out += ",";
    out += in.params(i);
  }
  out += ")";
  // Padding only lengthens. Target a, method b and params 1 and 2 give "a.b(1,2)", 8 bytes; a
  // result_size of 10 makes it "a.b(1,2)xx", while 5 leaves it whole.
  if (result_size > 0 && out.size() < static_cast<size_t>(result_size)) {
    out.resize(static_cast<size_t>(result_size), 'x');
  }
  return out;
}

std::string IdentityResult(const grpc::ServerContext& ctx) {
  nlohmann::json identity = nlohmann::json::object();
  for (const auto& [key, value] : ctx.client_metadata()) {
    const std::string name(key.data(), key.size());
    // Metadata keys and values are not null-terminated, so both are copied by length. A key sent
    // more than once keeps the last value visited.
    if (name.starts_with(kIdentityPrefix)) identity[name] = std::string(value.data(), value.size());
  }
  return identity.dump();
}

// One exec call from its request to its answer. Every step is a completion on the lane's queue.
class ExampleBackend::Call {
 public:
  // The call hands its own address to the queue, so it must live on the heap and stay there until
  // the completion comes back.
  Call(ExampleBackend* backend, Lane* lane) : backend_(backend), lane_(lane), responder_(&ctx_) {
    backend_->service_.Requestexec(&ctx_, &in_, &responder_, lane_->cq.get(), lane_->cq.get(),
                                   this);
  }

  void Proceed(bool ok) {
    // A call has at most one operation outstanding, so state_ alone tells which one completed.
    // After the answer, ok makes no difference: the call is freed either way.
    switch (state_) {
      case State::kRequested:
        return onRequest(ok);
      case State::kDelayed:
        return onDelayOver();
      case State::kAnswered:
        delete this;
        return;
    }
  }

 private:
  enum class State { kRequested, kDelayed, kAnswered };

  void onRequest(bool ok) {
    if (!ok) {  // the server is shutting down
      delete this;
      return;
    }
    uint64_t n = ++backend_->calls_;
    const BackendOptions& o = backend_->options_;
    // The counter spans all lanes: with fail_every at 3, calls 3, 6 and 9 fail, whichever lane
    // took them.
    fail_ = o.fail_every > 0 && n % static_cast<uint64_t>(o.fail_every) == 0;
    // Held until the work below is queued, so Shutdown cannot set stopping and close the queue in
    // between. The mutex is the lane's, so it outlives the deleted call.
    std::lock_guard lock(lane_->mtx);
    if (lane_->stopping) {  // dropping the call cancels it
      delete this;
      return;
    }
    new Call(backend_, lane_);  // the next request on this lane
    if (o.delay_ms > 0) {
      state_ = State::kDelayed;
      lane_->delayed.insert(this);
      alarm_.Set(lane_->cq.get(),
                 std::chrono::system_clock::now() + std::chrono::milliseconds(o.delay_ms), this);
      return;
    }
    answerLocked();
  }

  void onDelayOver() {
    std::lock_guard lock(lane_->mtx);
    // A cancelled alarm lands here too. The call leaves the set before it can be freed, so
    // Shutdown never cancels the alarm of a dead call.
    lane_->delayed.erase(this);
    if (lane_->stopping) {
      delete this;
      return;
    }
    answerLocked();
  }

  void answerLocked() {
    state_ = State::kAnswered;
    const BackendOptions& o = backend_->options_;
    if (fail_) {
      responder_.FinishWithError(
          grpc::Status(static_cast<grpc::StatusCode>(o.fail_code), o.fail_msg), this);
      return;
    }
    ServerOutput out;
    if (in_.target() == "identity" && in_.method() == "whoami") {
      // The sample backend check: what the gateway says of the caller, printed and echoed.
      out.set_result(IdentityResult(ctx_));
      log::Println("Identity: " + out.result());
    } else {
      out.set_result(ExampleResult(in_, o.result_size));
    }
    responder_.Finish(out, grpc::Status::OK, this);
  }

  friend class ExampleBackend;
  ExampleBackend* backend_;
  Lane* lane_;
  State state_ = State::kRequested;
  bool fail_ = false;
  grpc::ServerContext ctx_;
  ServerInput in_;
  grpc::ServerAsyncResponseWriter<ServerOutput> responder_;
  grpc::Alarm alarm_;
};

// Requests a lane is ready to take before any of them arrives. With only one, every call that
// arrives while the lane's only pending request is being taken waits in the server's queue.
constexpr int kPendingPerLane = 32;

ExampleBackend::ExampleBackend(BackendOptions options) : options_(std::move(options)) {}

ExampleBackend::~ExampleBackend() { Shutdown(); }

Result<int> ExampleBackend::Start() {
  int port = 0;
  grpc::ServerBuilder builder;
  builder.AddListeningPort(options_.addr, grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&service_);
  builder.SetMaxReceiveMessageSize(-1);
  // hardware_concurrency may report 0, hence the floor of one lane.
  int n = options_.threads > 0
              ? options_.threads
              : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  // Completion queues have to be added to the builder before the server is built.
  for (int i = 0; i < n; ++i) {
    lanes_.push_back(std::make_unique<Lane>());
    lanes_.back()->cq = builder.AddCompletionQueue();
  }
  server_ = builder.BuildAndStart();
  if (!server_ || port == 0) {
    server_.reset();
    lanes_.clear();
    return Error::New("cannot listen on " + options_.addr);
  }
  for (auto& lane : lanes_) {
    for (int i = 0; i < kPendingPerLane; ++i) new Call(this, lane.get());
    lane->thread = std::thread([this, l = lane.get()] { serve(*l); });
  }
  return port;
}

// Next returns false only once the queue is shut down and drained, so calls still queued at
// shutdown reach Proceed and free themselves.
void ExampleBackend::serve(Lane& lane) {
  void* tag = nullptr;
  bool ok = false;
  while (lane.cq->Next(&tag, &ok)) static_cast<Call*>(tag)->Proceed(ok);
}

// The order matters: lanes stop queuing first, then the server cancels its calls, then the queues
// close, and the threads are joined before the server and lanes go. A second call finds no server_
// and returns.
void ExampleBackend::Shutdown() {
  if (!server_) return;
  for (auto& lane : lanes_) {
    std::lock_guard lock(lane->mtx);
    lane->stopping = true;
    for (Call* c : lane->delayed) c->alarm_.Cancel();
  }
  server_->Shutdown(std::chrono::system_clock::now());
  for (auto& lane : lanes_) lane->cq->Shutdown();
  for (auto& lane : lanes_) lane->thread.join();
  server_.reset();
  lanes_.clear();
}

}  // namespace morvalen::examples

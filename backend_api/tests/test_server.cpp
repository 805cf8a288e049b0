/*
 * Runs a grpc++ callback server whose exec method works on unparsed bytes and records each
 * request. Service passes a call to onCall, which asks the test's behaviour for an answer and
 * either finishes the call at once or parks it in held_. A parked call is finished by ReleaseHeld
 * or onCancel, whichever takes it out of held_ under mtx_ first, so Finish runs once per call.
 */
#include "backend_api/tests/test_server.h"

#include <stdexcept>

#include <utility>
#include "backend_api/tests/race_annotations.h"

namespace morvalen::server_grpc::testing {

void SetBytes(grpc::ByteBuffer* buffer, const std::string& bytes) {
  grpc::Slice slice(bytes);
  *buffer = grpc::ByteBuffer(&slice, 1);
}

std::string Bytes(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  std::string out;
  // An invalid buffer or a failed dump gives an empty string, the same as an empty message.
  if (!buffer.Valid() || !buffer.Dump(&slices).ok()) return out;
  for (const grpc::Slice& s : slices)
    out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

// One per call, allocated in onCall. OnDone is the last callback gRPC makes on it, so it deletes
// itself there and must not be used afterwards.
class TestServer::Reactor : public grpc::ServerUnaryReactor {
 public:
  explicit Reactor(TestServer* server) : server_(server) {}
  void OnCancel() override {
    TakeOver(this);
    server_->onCancel(this);
  }
  void OnDone() override {
    TakeOver(this);
    server_->onDone(this);
    delete this;
  }

 private:
  TestServer* server_;
};

// The raw variant of exec skips protobuf parsing and serialising, which lets a test answer with
// bytes that are no valid message.
class TestServer::Service
    : public MorvalenApiServer::WithRawCallbackMethod_exec<MorvalenApiServer::Service> {
 public:
  explicit Service(TestServer* server) : server_(server) {}
  grpc::ServerUnaryReactor* exec(grpc::CallbackServerContext* ctx, const grpc::ByteBuffer* req,
                                 grpc::ByteBuffer* resp) override {
    return server_->onCall(ctx, req, resp);
  }

 private:
  TestServer* server_;
};

TestServer::TestServer() : behaviour_([](const std::string&) { return Result("ok"); }) {}

TestServer::~TestServer() { Stop(); }

int TestServer::Start(int port, const std::string& host) {
  // On the first start port_ is still 0 and the system picks a port; a restart then listens where
  // clients already expect the server.
  if (port == 0) port = port_;
  service_ = std::make_unique<Service>(this);
  grpc::ServerBuilder builder;
  int bound = 0;
  builder.AddListeningPort(host + ":" + std::to_string(port), grpc::InsecureServerCredentials(),
                           &bound);
  // -1 lifts gRPC's message size limits on this side, so large requests and replies are not
  // refused by the server.
  builder.SetMaxReceiveMessageSize(-1);
  builder.SetMaxSendMessageSize(-1);
  builder.RegisterService(service_.get());
  server_ = builder.BuildAndStart();
  if (!server_ || bound == 0) throw std::runtime_error("test server cannot listen");
  port_ = bound;
  return port_;
}

void TestServer::Stop() {
  // Makes a repeated Stop do nothing, so the destructor can follow an explicit one.
  if (!server_) return;
  server_->Shutdown(std::chrono::system_clock::now());  // cancels held calls
  TakeOver(this);
  // The server keeps a plain pointer to the registered service, so it has to go first.
  server_.reset();
  service_.reset();
}

void TestServer::SetBehaviour(Behaviour behaviour) {
  std::lock_guard lock(mtx_);
  behaviour_ = std::move(behaviour);
}

std::vector<Received> TestServer::received() const {
  std::lock_guard lock(mtx_);
  return received_;
}

size_t TestServer::calls() const {
  std::lock_guard lock(mtx_);
  return received_.size();
}

grpc::ServerUnaryReactor* TestServer::onCall(grpc::CallbackServerContext* ctx,
                                             const grpc::ByteBuffer* req, grpc::ByteBuffer* resp) {
  std::string raw = Bytes(*req);
  Behaviour behaviour;
  {
    std::lock_guard lock(mtx_);
    received_.push_back({raw, ctx->peer()});
    behaviour = behaviour_;
  }
  // Runs on a copy and outside the lock, so a slow behaviour does not block other calls or the
  // accessors.
  Answer answer = behaviour(raw);
  auto* reactor = new Reactor(this);
  HandOver(reactor);
  if (answer.hold) {
    std::lock_guard lock(mtx_);
    // Once the lock is released another thread may finish this call, so nothing here touches the
    // reactor after that except to return it.
    held_.emplace(reactor, resp);
    changed_.notify_all();
    return reactor;
  }
  if (answer.status.ok()) SetBytes(resp, answer.reply);
  reactor->Finish(answer.status);
  return reactor;
}

// Finishing may run the reactor's OnDone on this thread, so it happens outside the lock.
void TestServer::onCancel(Reactor* r) {
  {
    std::lock_guard lock(mtx_);
    // Not in held_ means the call was answered at once or ReleaseHeld has claimed it; a second
    // Finish is not allowed.
    if (held_.erase(r) == 0) return;
    ++cancelled_;
    changed_.notify_all();
  }
  r->Finish(grpc::Status::CANCELLED);
}

void TestServer::onDone(Reactor* r) {
  {
    std::lock_guard lock(mtx_);
    held_.erase(r);
  }
  HandOver(this);  // grpc++ lets Stop return only after every call's OnDone
}

bool TestServer::WaitHeld(size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mtx_);
  return changed_.wait_for(lock, limit, [&] { return held_.size() >= n; });
}

bool TestServer::WaitCancelled(size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mtx_);
  // cancelled_ counts over the server's whole life and is not reset by a restart, whereas WaitHeld
  // looks at the calls held right now.
  return changed_.wait_for(lock, limit, [&] { return cancelled_ >= n; });
}

void TestServer::ReleaseHeld(const Answer& answer) {
  std::unordered_map<Reactor*, grpc::ByteBuffer*> held;
  {
    std::lock_guard lock(mtx_);
    // Taking the whole map claims every held call: a cancellation that arrives later finds no
    // entry and leaves the finishing to this loop. The reactors stay valid until then, because
    // OnDone cannot come before Finish.
    held.swap(held_);
  }
  for (auto& [reactor, resp] : held) {
    if (answer.status.ok()) SetBytes(resp, answer.reply);
    reactor->Finish(answer.status);
  }
}

Answer TestServer::Result(const std::string& result) {
  ServerOutput out;
  out.set_result(result);
  return Answer{grpc::Status::OK, Encode(out), false};
}

TestServer::Behaviour TestServer::EchoMethod() {
  return [](const std::string& raw) {
    ServerInput in;
    in.ParseFromString(raw);
    return Result(in.method());
  };
}

std::string TestServer::Encode(const ServerOutput& out) { return out.SerializeAsString(); }

}  // namespace morvalen::server_grpc::testing

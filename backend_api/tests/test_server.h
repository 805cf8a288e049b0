// A real grpc++ MorvalenApiServer on 127.0.0.1 inside the test process that answers with raw
// bytes, so tests can send well-formed replies, replies with unknown fields, oversized ones and
// garbage alike. Each test sets the behaviour; calls can also be held open until released or
// cancelled by the client.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "backend_api/server_grpc.grpc.pb.h"

namespace morvalen::server_grpc::testing {

struct Answer {
  grpc::Status status = grpc::Status::OK;
  std::string reply;  // the reply's raw bytes
  bool hold = false;  // keep the call open until ReleaseHeld or the client cancels it
};

struct Received {
  std::string raw;   // the request's raw bytes
  std::string peer;  // "ipv4:127.0.0.1:<port>": tells the client's TCP connections apart
};

class TestServer {
 public:
  // Runs on the server's threads: it captures what it needs by value, never the test's locals.
  using Behaviour = std::function<Answer(const std::string& request)>;

  TestServer();
  ~TestServer();

  // Starts listening on host:port (0 picks a free port, later starts reuse it); "[::]" listens on
  // IPv6 and IPv4 alike.
  int Start(int port = 0, const std::string& host = "127.0.0.1");
  void Stop();
  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  void SetBehaviour(Behaviour behaviour);
  std::vector<Received> received() const;
  size_t calls() const;

  // Waits (bounded) until `n` calls are held open.
  bool WaitHeld(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20));
  void ReleaseHeld(const Answer& answer);
  // Waits (bounded) until `n` held calls were cancelled by their client.
  bool WaitCancelled(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20));

  static Answer Result(const std::string& result);
  // Answers each call with its own method name as the result.
  static Behaviour EchoMethod();
  static std::string Encode(const ServerOutput& out);

 private:
  class Service;
  class Reactor;
  grpc::ServerUnaryReactor* onCall(grpc::CallbackServerContext* ctx, const grpc::ByteBuffer* req,
                                   grpc::ByteBuffer* resp);
  void onCancel(Reactor* r);
  void onDone(Reactor* r);

  int port_ = 0;
  std::unique_ptr<Service> service_;
  std::unique_ptr<grpc::Server> server_;
  mutable std::mutex mtx_;
  std::condition_variable changed_;
  Behaviour behaviour_;
  std::vector<Received> received_;
  std::unordered_map<Reactor*, grpc::ByteBuffer*> held_;
  size_t cancelled_ = 0;
};

// Sets a reply ByteBuffer from raw bytes.
void SetBytes(grpc::ByteBuffer* buffer, const std::string& bytes);
std::string Bytes(const grpc::ByteBuffer& buffer);

}  // namespace morvalen::server_grpc::testing

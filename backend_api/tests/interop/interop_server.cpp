// A grpc++ MorvalenApiServer for the backend client's interoperability tests, in its own process
// like the Go and Python ones beside it, with the same behaviours chosen by the request's target
// (see answer). Replies are written as raw bytes, so they can also be ones a real backend should
// never send.
//
//   interop_server_cpp --port N   (0 picks a port; the first stdout line is "PORT <n>")
//
// SIGTERM stops it gracefully: calls under way complete, new ones are refused.
#include <grpcpp/grpcpp.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "backend_api/server_grpc.grpc.pb.h"

namespace {

std::string varint(uint64_t v) {
  std::string out;
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
  return out;
}

std::string bytesField(int field, const std::string& data) {
  return varint(static_cast<uint64_t>(field) << 3 | 2) + varint(data.size()) + data;
}

std::string output(const std::string& result) { return bytesField(1, result); }

// A ServerOutput whose encoding is exactly n bytes (n = 1 cannot be; it gives 2).
std::string sizedOutput(long n) {
  if (n <= 0) return "";
  long len = n - 2;
  while (len > 0 && 1 + static_cast<long>(varint(len).size()) + len > n) --len;
  return output(std::string(static_cast<size_t>(len > 0 ? len : 0), 'b'));
}

// A google.rpc.Status with one Any detail, as grpc-status-details-bin carries it.
std::string rpcStatus(int code, const std::string& message, const std::string& type_url,
                      const std::string& value) {
  std::string detail = bytesField(1, type_url) + bytesField(2, value);
  return varint(1 << 3) + varint(static_cast<uint32_t>(code)) + bytesField(2, message) +
         bytesField(3, detail);
}

std::string param(const ServerInput& in, int i) { return i < in.params_size() ? in.params(i) : ""; }

std::string echo(const ServerInput& in) {
  std::string out = in.target() + "." + in.method() + "(";
  for (int i = 0; i < in.params_size(); ++i) out += (i ? "," : "") + in.params(i);
  return out + ")";
}

long number(const std::string& text) { return std::strtol(text.c_str(), nullptr, 10); }

void setBytes(grpc::ByteBuffer* buffer, const std::string& bytes) {
  grpc::Slice slice(bytes);
  *buffer = grpc::ByteBuffer(&slice, 1);
}

std::string bytesOf(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  std::string out;
  if (!buffer.Dump(&slices).ok()) return out;
  for (const grpc::Slice& s : slices)
    out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

// Set once by a "goaway" call or SIGTERM; main then stops the server gracefully.
class StopRequest {
 public:
  void Request() {
    std::lock_guard lock(mu_);
    requested_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return requested_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool requested_ = false;
};

class Service : public MorvalenApiServer::WithRawCallbackMethod_exec<MorvalenApiServer::Service> {
 public:
  Service(boost::asio::io_context& timers, StopRequest& stop) : timers_(timers), stop_(stop) {}

  grpc::ServerUnaryReactor* exec(grpc::CallbackServerContext* ctx, const grpc::ByteBuffer* req,
                                 grpc::ByteBuffer* resp) override {
    grpc::ServerUnaryReactor* reactor = ctx->DefaultReactor();
    std::string raw = bytesOf(*req);
    ServerInput in;
    if (!in.ParseFromString(raw)) {
      reactor->Finish(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "undecodable request"));
      return reactor;
    }
    if (in.target() == "sleep") {
      sleepThenEcho(in, reactor, resp);
      return reactor;
    }
    grpc::Status status = answer(in, raw, resp);
    reactor->Finish(status);
    if (in.target() == "goaway") stop_.Request();  // the graceful stop waits for this call
    return reactor;
  }

 private:
  grpc::Status answer(const ServerInput& in, const std::string& raw, grpc::ByteBuffer* resp) {
    const std::string& target = in.target();
    std::string reply;
    if (target == "big") {
      reply = sizedOutput(number(param(in, 0)));
    } else if (target == "length") {
      reply = output(std::to_string(raw.size()));
    } else if (target == "status") {
      auto code = static_cast<grpc::StatusCode>(number(in.method()));
      if (in.params_size() < 2) return grpc::Status(code, param(in, 0));
      return grpc::Status(code, param(in, 0),
                          rpcStatus(code, param(in, 0), in.params(1), param(in, 2)));
    } else if (target == "garbage") {
      reply = "\xff\xff\xff";
    } else if (target == "unknownfield") {
      reply = bytesField(15, "not in the contract") + "\x10\x2a" + output(in.method());
    } else {
      reply = output(echo(in));
    }
    setBytes(resp, reply);
    return grpc::Status::OK;
  }

  // The wait runs on a timer thread: a call's thread must stay free for the other calls.
  void sleepThenEcho(const ServerInput& in, grpc::ServerUnaryReactor* reactor,
                     grpc::ByteBuffer* resp) {
    long ms = number(param(in, 0));
    // One write per line: calls on several threads must not interleave their lines.
    std::string line = "sleeping " + std::to_string(ms) + " " + in.method() + "\n";
    if (write(STDERR_FILENO, line.data(), line.size()) < 0) {
      reactor->Finish(grpc::Status(grpc::StatusCode::INTERNAL, "cannot write to stderr"));
      return;
    }
    boost::asio::post(timers_, [this, ms, reply = output(echo(in)), reactor, resp] {
      auto timer = std::make_shared<boost::asio::steady_timer>(timers_);
      timer->expires_after(std::chrono::milliseconds(ms));
      timer->async_wait([timer, reply, reactor, resp](const boost::system::error_code&) {
        setBytes(resp, reply);
        reactor->Finish(grpc::Status::OK);
      });
    });
  }

  boost::asio::io_context& timers_;
  StopRequest& stop_;
};

int portArgument(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--port") return static_cast<int>(number(argv[i + 1]));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // SIGTERM is taken by a thread of ours, so every thread made from here on must block it.
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, nullptr);

  StopRequest stop;
  std::thread([&stop, term] {
    int sig = 0;
    if (sigwait(&term, &sig) == 0) stop.Request();
  }).detach();

  boost::asio::io_context timers;
  auto work = boost::asio::make_work_guard(timers);
  std::thread timer_thread([&timers] { timers.run(); });

  Service service(timers, stop);
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort("127.0.0.1:" + std::to_string(portArgument(argc, argv)),
                           grpc::InsecureServerCredentials(), &port);
  // A stream limit well under the tests' concurrency, so that they meet it.
  builder.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, 100);
  builder.SetMaxReceiveMessageSize(64 << 20);
  builder.SetMaxSendMessageSize(64 << 20);
  builder.RegisterService(&service);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server || port == 0) {
    std::cerr << "cannot listen" << std::endl;
    return 1;
  }
  std::cout << "PORT " << port << std::endl;

  stop.Wait();
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(30));
  server->Wait();
  work.reset();
  timers.stop();
  timer_thread.join();
  return 0;
}

// The backend client against three independent server implementations (grpc++, grpc-go and
// Python grpcio), each in a process of its own and driven by what the request asks for: replies
// of every size and shape, statuses with details, many concurrent calls, and servers that die or
// stop gracefully under calls. Only the client's public API is used, the way the service uses it.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "backend_api/backend_client.h"
#include "backend_api/client.h"
#include "backend_api/client_conn.h"
#include "backend_api/status.h"
#include "backend_api/tests/exec_helpers.h"
#include "backend_api/trace.h"
#include "tests/support/process.h"

namespace morvalen::server_grpc {
namespace {

using namespace std::chrono_literals;
using morvalen::testing::ChildProcess;
using testing::Input;

std::string Echo(const ServerInput& in) {
  std::string out = in.target() + "." + in.method() + "(";
  for (int i = 0; i < in.params_size(); ++i) out += (i ? "," : "") + in.params(i);
  return out + ")";
}

// The state changes of every backend transport so far, for the message of a failed check.
std::string DescribeTransports(const BackendClient& backend) {
  std::string out;
  for (const auto& log : backend.traces().Snapshot().transports) {
    out += "\n" + log->target() + " #" + std::to_string(log->index()) + ":";
    for (const TransportLog::Entry& e : log->Snapshot()) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(e.at.time_since_epoch());
      out += " " + std::string(TransportStateName(e.state)) + "@" +
             std::to_string(ms.count() % 100000);
    }
  }
  return out;
}

// ---- The servers ----

enum class Kind { kCpp, kGo, kPython };

std::string KindName(Kind kind) {
  switch (kind) {
    case Kind::kCpp:
      return "Cpp";
    case Kind::kGo:
      return "Go";
    case Kind::kPython:
      return "Python";
  }
  return "?";
}

ChildProcess::Options Program(std::string path, std::vector<std::string> args) {
  ChildProcess::Options options;
  options.path = std::move(path);
  options.args = std::move(args);
  return options;
}

// Why the server cannot run here; empty when it can.
std::string MissingReason(Kind kind) {
  if (kind == Kind::kGo) {
    std::string path = MORVALEN_INTEROP_GO_SERVER;
    if (path.empty()) return "go was not found when the build was configured";
    if (access(path.c_str(), X_OK) != 0) return "the grpc-go server was not built: " + path;
  }
  if (kind == Kind::kPython) {
    std::string python = MORVALEN_INTEROP_PYTHON;
    if (python.empty()) return "python3 was not found when the build was configured";
    ChildProcess probe(Program(python, {"-c", "import grpc"}));
    if (probe.Wait(30s) != 0) return python + " cannot import grpc (python3-grpcio is missing)";
  }
  return "";
}

ChildProcess::Options ServerOptions(Kind kind, int port) {
  std::vector<std::string> args = {"--port", std::to_string(port)};
  switch (kind) {
    case Kind::kCpp:
      return Program(MORVALEN_INTEROP_CPP_SERVER, args);
    case Kind::kGo:
      return Program(MORVALEN_INTEROP_GO_SERVER, args);
    case Kind::kPython:
      args.insert(args.begin(), MORVALEN_INTEROP_PYTHON_SERVER);
      return Program(MORVALEN_INTEROP_PYTHON, args);
  }
  return {};
}

// One run of a server process; the destructor kills it.
class ServerProcess {
 public:
  // Starts the server and waits (bounded) for the port it reports.
  ServerProcess(Kind kind, int port) : child_(ServerOptions(kind, port)) {
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      std::string out = child_.Stdout();
      size_t at = out.find("PORT ");
      if (at != std::string::npos && out.find('\n', at) != std::string::npos) {
        port_ = std::atoi(out.c_str() + at + 5);
        return;
      }
      if (child_.Wait(0ms)) return;
      std::this_thread::sleep_for(10ms);
    }
  }

  int port() const { return port_; }  // 0 when it did not start
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  void Terminate() { kill(child_.pid(), SIGTERM); }
  void Kill() {
    child_.Kill();
    child_.Wait(10s);
  }
  std::optional<int> Wait(std::chrono::milliseconds limit) { return child_.Wait(limit); }
  bool WaitForStderr(const std::string& text) { return child_.WaitForStderr(text, 30s); }
  std::string Stderr() { return child_.Stderr(); }

 private:
  ChildProcess child_;
  int port_ = 0;
};

// ---- Calls ----

// Runs calls concurrently on an io_context and a thread of their own, as the service would.
class Calls {
 public:
  Calls(std::shared_ptr<MorvalenApiServerClient> stub, std::shared_ptr<ClientConn> conn,
        std::vector<ServerInput> inputs)
      : conn_(std::move(conn)), inputs_(std::move(inputs)), results_(inputs_.size()) {
    for (size_t i = 0; i < inputs_.size(); ++i) {
      boost::asio::co_spawn(
          *io_,
          [this, stub, i]() -> Task<void> {
            Result<ExecOutput> out = co_await stub->Exec(CallContext{}, EncodeInput(inputs_[i]));
            finish(i, std::move(out));
          },
          boost::asio::detached);
    }
    thread_ = std::thread([this] { io_->run(); });
  }

  // A call left hanging is ended by closing the connection, so that the thread can finish.
  // A call that outlives even that may still complete later, into its io_context: that one is
  // stopped and left allocated, a leak on a path that has already failed the test.
  ~Calls() {
    bool hung = false;
    if (!Wait(0ms)) {
      EXPECT_TRUE(conn_->Close().ok());
      hung = !Wait(10s);
      if (hung) io_->stop();
    }
    thread_.join();
    if (hung) io_.release();
  }

  // Waits until every call has ended; false on time-out.
  bool Wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return done_cv_.wait_for(lock, limit, [&] { return done_ == results_.size(); });
  }

  // The outcome of call i, or a stand-in error while it is still under way.
  Result<ExecOutput> result(size_t i) {
    std::lock_guard lock(mu_);
    if (results_[i]) return *results_[i];
    return Error::New("the call has not ended");
  }

  size_t size() const { return inputs_.size(); }

 private:
  void finish(size_t i, Result<ExecOutput> out) {
    std::lock_guard lock(mu_);
    results_[i].emplace(std::move(out));
    ++done_;
    done_cv_.notify_all();
  }

  std::shared_ptr<ClientConn> conn_;
  std::vector<ServerInput> inputs_;
  std::unique_ptr<boost::asio::io_context> io_ = std::make_unique<boost::asio::io_context>();
  std::mutex mu_;
  std::condition_variable done_cv_;
  std::vector<std::optional<Result<ExecOutput>>> results_;
  size_t done_ = 0;
  std::thread thread_;
};

// ---- The fixture ----

class InteropTest : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    std::string missing = MissingReason(GetParam());
    if (!missing.empty()) {
      const char* required = std::getenv("MORVALEN_INTEROP_REQUIRED");
      if (required != nullptr && std::string(required) == "1") FAIL() << missing;
      GTEST_SKIP() << missing;
    }
    startServer(0);
    ASSERT_NE(server_->port(), 0) << "the server did not start: " << server_->Stderr();
    conn_ = Dial(backend_, server_->address()).value();
    ASSERT_NE(conn_, nullptr);
    stub_ = NewMorvalenApiServerClient(conn_);
  }

  void TearDown() override {
    if (conn_) {
      EXPECT_TRUE(conn_->Close().ok());
    }
  }

  // (Re)starts the server, on `port` when it is not 0.
  void startServer(int port) {
    server_.reset();
    server_ = std::make_unique<ServerProcess>(GetParam(), port);
  }

  Result<ExecOutput> exec(const ServerInput& in, std::chrono::milliseconds limit = 30s) {
    Calls calls(stub_, conn_, {in});
    calls.Wait(limit);
    return calls.result(0);
  }

  // Calls until one gets its echo; false when none did within `limit`.
  bool recovers(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    ServerInput in = Input("echo", "again", {});
    while (std::chrono::steady_clock::now() < deadline) {
      Result<ExecOutput> out = exec(in, 5s);
      if (out.ok() && out->result == Echo(in)) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  // Starts calls that sleep on the server for `ms`, and waits until the server has them all.
  std::unique_ptr<Calls> sleepingCalls(int n, int ms) {
    std::vector<ServerInput> inputs;
    for (int i = 0; i < n; ++i)
      inputs.push_back(Input("sleep", "k" + std::to_string(i), {std::to_string(ms)}));
    auto calls = std::make_unique<Calls>(stub_, conn_, inputs);
    for (int i = 0; i < n; ++i) {
      std::string line = "sleeping " + std::to_string(ms) + " k" + std::to_string(i) + "\n";
      EXPECT_TRUE(server_->WaitForStderr(line)) << line;
    }
    return calls;
  }

  BackendClient backend_;  // outlives the connection and the stub
  std::unique_ptr<ServerProcess> server_;
  std::shared_ptr<ClientConn> conn_;
  std::shared_ptr<MorvalenApiServerClient> stub_;
};

std::string UnavailableMidCall() { return StatusError(kUnavailable, kTransportClosing).Text(); }

// ---- Cases ----

TEST_P(InteropTest, EchoesEveryShapeOfInput) {
  std::vector<std::string> many;
  for (int i = 0; i < 1000; ++i) many.push_back("p" + std::to_string(i));
  std::vector<ServerInput> cases = {
      Input("echo", "", {}),
      Input("echo", "m", {""}),
      Input("echo", "join", {"a", "", "b,c", ""}),
      Input("echo", "many", many),
      Input("echo", "ünïcødé", {"中文", "😀", "ü\n\t\"q\"", "\x01"}),
      Input("any.other.target", "m", {"x"}),
  };
  for (const ServerInput& in : cases) {
    Result<ExecOutput> out = exec(in);
    ASSERT_TRUE(out.ok()) << in.method() << ": " << out.error().Text();
    EXPECT_EQ(out->result, Echo(in)) << in.method();
  }
}

TEST_P(InteropTest, RequestsUpToTheSendLimit) {
  // "length" answers with the encoded size of the request the server received.
  auto inputOfSize = [](size_t prefixed) {
    ServerInput in = Input("length", "", {""});
    size_t pad = prefixed - kMessagePrefixSize - in.ByteSizeLong();
    in.set_params(0, std::string(pad, 'p'));
    while (in.ByteSizeLong() + kMessagePrefixSize > prefixed) in.mutable_params(0)->pop_back();
    return in;
  };
  ServerInput at_limit = inputOfSize(kMaxMessageSize);
  ASSERT_EQ(at_limit.ByteSizeLong() + kMessagePrefixSize, static_cast<size_t>(kMaxMessageSize));
  Result<ExecOutput> out = exec(at_limit);
  ASSERT_TRUE(out.ok()) << out.error().Text();
  EXPECT_EQ(out->result, std::to_string(kMaxMessageSize - kMessagePrefixSize));

  ServerInput over = at_limit;
  over.mutable_params(0)->push_back('p');
  Result<ExecOutput> refused = exec(over);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Text(), SendTooLargeError(kMaxMessageSize + 1).Text());
  ASSERT_NE(StatusOf(refused.error()), nullptr);
  EXPECT_EQ(StatusOf(refused.error())->code, kResourceExhausted);
}

TEST_P(InteropTest, RepliesUpToTheReceiveLimit) {
  // "big" answers with a reply of exactly params[0] encoded bytes.
  for (int64_t size : {int64_t{0}, int64_t{3}, int64_t{70000}, kMaxMessageSize}) {
    Result<ExecOutput> out = exec(Input("big", "", {std::to_string(size)}));
    ASSERT_TRUE(out.ok()) << size << ": " << out.error().Text();
    ServerOutput reply;
    reply.set_result(out->result);
    EXPECT_EQ(static_cast<int64_t>(reply.ByteSizeLong()), size);
    EXPECT_EQ(out->result, std::string(out->result.size(), 'b'));
  }
  Result<ExecOutput> refused = exec(Input("big", "", {std::to_string(kMaxMessageSize + 1)}));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Text(), ReceiveTooLargeError(kMaxMessageSize + 1).Text());
  ASSERT_NE(StatusOf(refused.error()), nullptr);
  EXPECT_EQ(StatusOf(refused.error())->code, kResourceExhausted);
}

TEST_P(InteropTest, StatusesWithMessagesAndDetails) {
  struct Case {
    int32_t code;
    std::string message;
    std::optional<StatusDetail> detail;
  };
  std::vector<Case> cases = {
      {5, "no such target", std::nullopt},
      {3, "", std::nullopt},
      {14, "database down", std::nullopt},
      {16, "who?", std::nullopt},
      {2, "ünïcödé <b> 100% \"q\"",
       StatusDetail{"type.googleapis.com/google.rpc.ErrorInfo", "why"}},
      {9, "precondition", StatusDetail{"type.example/empty", ""}},
      {13, "boom", StatusDetail{"type.example/long", std::string(4000, 'd')}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> params = {c.message};
    if (c.detail) params.insert(params.end(), {c.detail->type_url, c.detail->value});
    Result<ExecOutput> out = exec(Input("status", std::to_string(c.code), params));
    ASSERT_FALSE(out.ok()) << c.code;
    EXPECT_EQ(out.error().Text(), StatusError(c.code, c.message).Text());
    const RpcStatus* st = StatusOf(out.error());
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(st->code, c.code);
    EXPECT_EQ(st->message, c.message);
    if (!c.detail) {
      EXPECT_TRUE(st->details.empty()) << c.code;
      continue;
    }
    ASSERT_EQ(st->details.size(), 1u) << c.code;
    EXPECT_EQ(st->details[0].type_url, c.detail->type_url);
    EXPECT_EQ(st->details[0].value, c.detail->value);
  }
}

TEST_P(InteropTest, GarbageFailsAndUnknownFieldsAreDropped) {
  Result<ExecOutput> garbage = exec(Input("garbage", "", {}));
  ASSERT_FALSE(garbage.ok());
  EXPECT_EQ(garbage.error().Text(), UnmarshalError().Text());
  ASSERT_NE(StatusOf(garbage.error()), nullptr);
  EXPECT_EQ(StatusOf(garbage.error())->code, kInternal);

  Result<ExecOutput> out = exec(Input("unknownfield", "kept", {}));
  ASSERT_TRUE(out.ok()) << out.error().Text();
  EXPECT_EQ(out->result, "kept");  // the unknown fields are not carried along: there is no room
}

TEST_P(InteropTest, ThousandConcurrentCallsPastTheStreamLimit) {
  // The servers allow 100 concurrent streams per connection.
  constexpr int kCalls = 1000;
  std::vector<ServerInput> inputs;
  for (int i = 0; i < kCalls; ++i)
    inputs.push_back(Input("sleep", "c" + std::to_string(i), {"20", std::to_string(i)}));
  Calls calls(stub_, conn_, inputs);
  ASSERT_TRUE(calls.Wait(120s));
  int wrong = 0;
  for (int i = 0; i < kCalls; ++i) {
    Result<ExecOutput> out = calls.result(i);
    bool right = out.ok() && out->result == Echo(inputs[i]);
    if (!right && ++wrong <= 5) ADD_FAILURE() << i << ": " << out.error().Text();
  }
  EXPECT_EQ(wrong, 0);
}

TEST_P(InteropTest, MegabyteRequestsAndRepliesConcurrently) {
  constexpr int kCalls = 64;
  std::vector<ServerInput> inputs;
  for (int i = 0; i < kCalls; ++i)
    inputs.push_back(Input("echo", "m" + std::to_string(i),
                           {std::string(1 << 20, static_cast<char>('a' + i % 26))}));
  Calls calls(stub_, conn_, inputs);
  ASSERT_TRUE(calls.Wait(120s));
  for (int i = 0; i < kCalls; ++i) {
    Result<ExecOutput> out = calls.result(i);
    ASSERT_TRUE(out.ok()) << i << ": " << out.error().Text();
    EXPECT_TRUE(out->result == Echo(inputs[i])) << i << ": " << out->result.size() << " bytes";
  }
}

TEST_P(InteropTest, ServerKilledMidCallThenRestarted) {
  const int port = server_->port();
  std::unique_ptr<Calls> calls = sleepingCalls(8, 60000);
  server_->Kill();
  ASSERT_TRUE(calls->Wait(20s)) << "calls in flight outlived their server";
  for (size_t i = 0; i < calls->size(); ++i) {
    Result<ExecOutput> out = calls->result(i);
    ASSERT_FALSE(out.ok()) << i;
    EXPECT_EQ(out.error().Text(), UnavailableMidCall()) << i;
    ASSERT_NE(StatusOf(out.error()), nullptr);
    EXPECT_EQ(StatusOf(out.error())->code, kUnavailable);
  }
  startServer(port);
  ASSERT_EQ(server_->port(), port) << server_->Stderr();
  EXPECT_TRUE(recovers(30s)) << "the connection did not recover";
}

TEST_P(InteropTest, GracefulStopLetsCallsInFlightFinish) {
  const int port = server_->port();
  std::unique_ptr<Calls> calls = sleepingCalls(8, 1500);
  server_->Terminate();
  ASSERT_TRUE(calls->Wait(30s));
  for (size_t i = 0; i < calls->size(); ++i) {
    Result<ExecOutput> out = calls->result(i);
    ASSERT_TRUE(out.ok()) << i << ": " << out.error().Text();
    EXPECT_EQ(out->result, "sleep.k" + std::to_string(i) + "(1500)");
  }
  EXPECT_EQ(server_->Wait(40s), 0) << server_->Stderr();

  Result<ExecOutput> later = exec(Input("echo", "later", {}), 20s);
  ASSERT_FALSE(later.ok());
  ASSERT_NE(StatusOf(later.error()), nullptr) << later.error().Text();
  EXPECT_EQ(StatusOf(later.error())->code, kUnavailable) << later.error().Text();

  startServer(port);
  ASSERT_EQ(server_->port(), port) << server_->Stderr();
  EXPECT_TRUE(recovers(30s)) << "the connection did not recover";
}

TEST_P(InteropTest, GoawayAfterAReply) {
  const int port = server_->port();
  Result<ExecOutput> out = exec(Input("goaway", "m", {}));
  ASSERT_TRUE(out.ok()) << out.error().Text();
  EXPECT_EQ(out->result, "goaway.m()");

  // Right after the GOAWAY a call may still find the server or not, but it must end: at the
  // latest when a new connection that the stopping server accepted but never answers reaches the
  // 20 s connect timeout. A grpc core server (C++, Python) cancels a call that reaches it after
  // its shutdown began but before the client saw the GOAWAY; that status passes through as the
  // backend's own.
  Result<ExecOutput> next = exec(Input("echo", "next", {}), 30s);
  if (!next.ok()) {
    ASSERT_NE(StatusOf(next.error()), nullptr)
        << next.error().Text() << DescribeTransports(backend_);
    const int32_t code = StatusOf(next.error())->code;
    EXPECT_TRUE(code == kUnavailable || (GetParam() != Kind::kGo && code == kCanceled))
        << next.error().Text();
  }
  EXPECT_EQ(server_->Wait(40s), 0) << server_->Stderr();
  Result<ExecOutput> after = exec(Input("echo", "after", {}), 20s);
  ASSERT_FALSE(after.ok());
  ASSERT_NE(StatusOf(after.error()), nullptr) << after.error().Text();
  EXPECT_EQ(StatusOf(after.error())->code, kUnavailable) << after.error().Text();

  startServer(port);
  ASSERT_EQ(server_->port(), port) << server_->Stderr();
  EXPECT_TRUE(recovers(30s)) << "the connection did not recover";
}

// Calls made on I/O threads, as the gateway's listener runs them: many at once from several
// threads; then the threads' contexts end with calls still on the server, while another thread
// closes the connection they were made on.
TEST_P(InteropTest, CallsFromIoThreadsAndTheirEnd) {
  constexpr int kThreads = 4, kCallers = 25, kCallsEach = 4, kSleeping = 2;
  std::vector<std::unique_ptr<testing::IoThread>> threads;
  for (int t = 0; t < kThreads; ++t) threads.push_back(std::make_unique<testing::IoThread>());
  std::atomic<int> right{0}, callers_done{0}, frames_ended{0};
  for (int t = 0; t < kThreads; ++t) {
    for (int c = 0; c < kCallers; ++c) {
      boost::asio::co_spawn(
          *threads[t]->io,
          [&, name = std::to_string(t) + "." + std::to_string(c),
           context = threads[t]->Context()]() -> Task<void> {
            for (int i = 0; i < kCallsEach; ++i) {
              ServerInput in = Input("echo", name, {std::to_string(i)});
              Result<ExecOutput> out = co_await stub_->Exec(context, EncodeInput(in));
              if (out.ok() && out->result == Echo(in)) ++right;
            }
            ++callers_done;
          },
          boost::asio::detached);
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (callers_done < kThreads * kCallers && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(right.load(), kThreads * kCallers * kCallsEach);

  struct FrameEnd {
    std::atomic<int>* ended;
    ~FrameEnd() { ++*ended; }
  };
  std::vector<std::string> sleeping;
  for (int t = 0; t < kThreads; ++t) {
    for (int k = 0; k < kSleeping; ++k) {
      sleeping.push_back("io" + std::to_string(t) + "." + std::to_string(k));
      boost::asio::co_spawn(
          *threads[t]->io,
          [&, method = sleeping.back(), context = threads[t]->Context()]() -> Task<void> {
            FrameEnd end{&frames_ended};
            ServerInput in = Input("sleep", method, {"60000"});
            co_await stub_->Exec(context, EncodeInput(in));
          },
          boost::asio::detached);
    }
  }
  for (const std::string& method : sleeping) {
    EXPECT_TRUE(server_->WaitForStderr("sleeping 60000 " + method + "\n")) << method;
  }
  std::thread closer([conn = conn_] { EXPECT_TRUE(conn->Close().ok()); });
  for (auto& t : threads) t->End();
  closer.join();
  EXPECT_EQ(frames_ended.load(), kThreads * kSleeping);

  conn_ = Dial(backend_, server_->address()).value();
  stub_ = NewMorvalenApiServerClient(conn_);
  EXPECT_TRUE(recovers(30s)) << "a new connection did not work";
}

INSTANTIATE_TEST_SUITE_P(Servers, InteropTest,
                         ::testing::Values(Kind::kCpp, Kind::kGo, Kind::kPython),
                         [](const ::testing::TestParamInfo<Kind>& info) {
                           return KindName(info.param);
                         });

}  // namespace
}  // namespace morvalen::server_grpc

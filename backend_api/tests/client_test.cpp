// The stub against a real grpc++ server in this process: the wire form of requests, replies of
// every shape, statuses passed through, and the failures the stub makes itself.
#include "backend_api/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include <google/protobuf/any.pb.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "backend_api/client_conn.h"
#include "backend_api/status.h"
#include "backend_api/status_details.pb.h"
#include "backend_api/tests/exec_helpers.h"
#include "backend_api/tests/test_server.h"

namespace morvalen::server_grpc {
namespace {

using testing::Answer;
using testing::ExecOnce;
using ::testing::HasSubstr;
using testing::Input;
using testing::MustDial;
using testing::TestServer;

class BackendApiClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.Start();
    conn_ = MustDial(backend_, server_.address());
    // Ends SetUp before a stub is made over a null connection. GoogleTest still runs TearDown
    // after such a failure, which is why TearDown checks conn_.
    ASSERT_NE(conn_, nullptr);
    stub_ = NewMorvalenApiServerClient(conn_);
  }
  void TearDown() override {
    if (conn_) {
      EXPECT_TRUE(conn_->Close().ok());
    }
  }

  Result<ExecOutput> exec(const ServerInput& in) { return ExecOnce(*stub_, in); }

  BackendClient backend_;
  TestServer server_;
  std::shared_ptr<ClientConn> conn_;
  std::shared_ptr<MorvalenApiServerClient> stub_;
};

TEST_F(BackendApiClientTest, SendsFieldsInOrderWithEmptyElements) {
  struct Case {
    ServerInput in;
  };
  std::vector<ServerInput> cases = {
      Input("", "", {}),
      Input("calc", "add", {"1", "2", "3"}),
      Input("t", "m", {"", "x", "", ""}),
      Input("t", "m", {""}),
      Input("ünï", "cødé", {"a,b", "\n", "\"q\""}),
  };
  for (const ServerInput& in : cases) {
    size_t before = server_.calls();
    Result<ExecOutput> out = exec(in);
    ASSERT_TRUE(out.ok()) << out.error().Text();
    ASSERT_EQ(server_.calls(), before + 1);
    std::string raw = server_.received().back().raw;
    EXPECT_EQ(raw, in.SerializeAsString());
    ServerInput got;
    ASSERT_TRUE(got.ParseFromString(raw));
    EXPECT_EQ(got.target(), in.target());
    EXPECT_EQ(got.method(), in.method());
    ASSERT_EQ(got.params_size(), in.params_size());
    for (int i = 0; i < in.params_size(); ++i) EXPECT_EQ(got.params(i), in.params(i)) << i;
  }
  EXPECT_EQ(server_.received().front().raw, "");  // the empty input is an empty message
}

TEST_F(BackendApiClientTest, RepliesOfEveryShape) {
  auto field = [](int number, const std::string& text) {
    std::string out(1, static_cast<char>(number << 3 | 2));
    out += static_cast<char>(text.size());
    return out + text;
  };
  struct Case {
    std::string name;
    std::string reply;
    std::string result;
  };
  std::vector<Case> cases = {
      {"no fields", "", ""},
      {"empty result", TestServer::Encode(ServerOutput()), ""},
      {"plain", field(1, "hello"), "hello"},
      {"unknown field after", field(1, "r") + field(7, "junk"), "r"},
      {"unknown field before", field(9, "junk") + field(1, "r"), "r"},
      {"unknown varint", std::string("\x10\x05", 2) + field(1, "r"), "r"},
      {"last result wins", field(1, "a") + field(1, "b"), "b"},
  };
  for (const Case& c : cases) {
    server_.SetBehaviour([reply = c.reply](const std::string&) {
      return Answer{grpc::Status::OK, reply};
    });
    Result<ExecOutput> out = exec(Input("t", "m", {}));
    ASSERT_TRUE(out.ok()) << c.name << ": " << out.error().Text();
    // What the contract does not know is dropped: the output holds the result alone.
    EXPECT_EQ(out->result, c.result) << c.name;
  }
}

TEST_F(BackendApiClientTest, BackendStatusesPassThrough) {
  struct Case {
    grpc::StatusCode code;
    std::string message;
    std::string text;
  };
  std::vector<Case> cases = {
      {grpc::StatusCode::NOT_FOUND, "no such target",
       "rpc error: code = NotFound desc = no such target"},
      {grpc::StatusCode::INVALID_ARGUMENT, "", "rpc error: code = InvalidArgument desc = "},
      {grpc::StatusCode::UNAVAILABLE, "database down",
       "rpc error: code = Unavailable desc = database down"},
      {grpc::StatusCode::UNAVAILABLE, "grpc: the connection is unavailable",
       "rpc error: code = Unavailable desc = grpc: the connection is unavailable"},
      {grpc::StatusCode::CANCELLED, "by backend", "rpc error: code = Canceled desc = by backend"},
      {grpc::StatusCode::INTERNAL, "boom", "rpc error: code = Internal desc = boom"},
      {grpc::StatusCode::RESOURCE_EXHAUSTED, "quota",
       "rpc error: code = ResourceExhausted desc = quota"},
      {grpc::StatusCode::UNAUTHENTICATED, "who?", "rpc error: code = Unauthenticated desc = who?"},
      {grpc::StatusCode::UNKNOWN, "ünïcödé <b>", "rpc error: code = Unknown desc = ünïcödé <b>"},
  };
  for (const Case& c : cases) {
    server_.SetBehaviour([status = grpc::Status(c.code, c.message)](const std::string&) {
      return Answer{status, ""};
    });
    Result<ExecOutput> out = exec(Input("t", "m", {"p"}));
    ASSERT_FALSE(out.ok()) << c.text;
    EXPECT_EQ(out.error().Text(), c.text);
    const RpcStatus* st = StatusOf(out.error());
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(st->code, static_cast<int32_t>(c.code));
    EXPECT_EQ(st->message, c.message);
    EXPECT_TRUE(st->details.empty());
  }
}

// Calls one after another on one connection: each outcome is its own, whatever the call before
// it left behind (a status, a message, a big or a small reply).
TEST_F(BackendApiClientTest, EachCallOnAConnectionHasOnlyItsOwnOutcome) {
  struct Case {
    std::string name;
    grpc::Status status;
    std::string result;  // when the status is OK
  };
  const std::vector<Case> cases = {
      {"big reply", grpc::Status::OK, std::string(64 * 1024, 'b')},
      {"small after big", grpc::Status::OK, "s"},
      {"error", grpc::Status(grpc::StatusCode::NOT_FOUND, "gone"), ""},
      {"empty after error", grpc::Status::OK, ""},
      {"error without message", grpc::Status(grpc::StatusCode::INTERNAL, ""), ""},
      {"plain after error", grpc::Status::OK, "plain"},
  };
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      ServerOutput reply;
      reply.set_result(c.result);
      server_.SetBehaviour(
          [status = c.status, raw = reply.SerializeAsString()](const std::string&) {
            return Answer{status, raw};
          });
      Result<ExecOutput> out = exec(Input("t", "m", {}));
      if (c.status.ok()) {
        ASSERT_TRUE(out.ok()) << c.name << ": " << out.error().Text();
        EXPECT_EQ(out->result, c.result) << c.name;
        continue;
      }
      ASSERT_FALSE(out.ok()) << c.name;
      const RpcStatus* st = StatusOf(out.error());
      ASSERT_NE(st, nullptr) << c.name;
      EXPECT_EQ(st->code, static_cast<int32_t>(c.status.error_code())) << c.name;
      EXPECT_EQ(st->message, c.status.error_message()) << c.name;
    }
  }
}

// A deadline cancels a call the backend holds (the backend sees it cancelled) and fails it with
// DeadlineExceeded; a call answered in time is not touched by it.
TEST_F(BackendApiClientTest, ADeadlineCancelsAHeldCall) {
  auto execBy = [&](std::chrono::milliseconds limit) {
    boost::asio::io_context io;
    std::optional<Result<ExecOutput>> out;
    boost::asio::co_spawn(
        io,
        [&]() -> Task<void> {
          out.emplace(co_await stub_->Exec(CallContext{Clock::now() + limit, nullptr, nullptr},
                                           EncodeInput(Input("t", "m", {}))));
        },
        boost::asio::detached);
    io.run();
    return out ? *out : Result<ExecOutput>(Error::New("the call never completed"));
  };
  server_.SetBehaviour([](const std::string&) { return TestServer::Result("quick"); });
  Result<ExecOutput> quick = execBy(std::chrono::seconds(10));
  ASSERT_TRUE(quick.ok()) << quick.error().Text();
  EXPECT_EQ(quick->result, "quick");

  server_.SetBehaviour([](const std::string&) { return Answer{grpc::Status::OK, "", true}; });
  Result<ExecOutput> held = execBy(std::chrono::milliseconds(200));
  ASSERT_FALSE(held.ok());
  EXPECT_EQ(held.error().Text(),
            "rpc error: code = DeadlineExceeded desc = context deadline exceeded");
  const RpcStatus* st = StatusOf(held.error());
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(st->code, 4);
  EXPECT_TRUE(server_.WaitCancelled(1));
}

TEST_F(BackendApiClientTest, StatusDetailsPassThrough) {
  status_details::Status details;
  details.set_code(9);
  details.set_message("precondition");
  google::protobuf::Any* a = details.add_details();
  a->set_type_url("type.googleapis.com/google.rpc.ErrorInfo");
  a->set_value(std::string("\x0a\x03why\x00\xff", 7));
  google::protobuf::Any* b = details.add_details();
  b->set_type_url("type.example/empty");
  std::string bin = details.SerializeAsString();
  server_.SetBehaviour([bin](const std::string&) {
    return Answer{grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "precondition", bin), ""};
  });
  Result<ExecOutput> out = exec(Input("t", "m", {}));
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().Text(), "rpc error: code = FailedPrecondition desc = precondition");
  const RpcStatus* st = StatusOf(out.error());
  ASSERT_NE(st, nullptr);
  ASSERT_EQ(st->details.size(), 2u);
  EXPECT_EQ(st->details[0].type_url, "type.googleapis.com/google.rpc.ErrorInfo");
  EXPECT_EQ(st->details[0].value, std::string("\x0a\x03why\x00\xff", 7));
  EXPECT_EQ(st->details[1].type_url, "type.example/empty");
  EXPECT_EQ(st->details[1].value, "");
}

TEST_F(BackendApiClientTest, UndecodableRepliesFailAsInternal) {
  const std::string text =
      "rpc error: code = Internal desc = grpc: failed to unmarshal the received message "
      "proto: cannot parse invalid wire-format data";
  std::vector<std::string> replies = {
      std::string("\xff\xff\xff", 3),      // not a tag
      std::string("\x0a\x05hi", 4),        // length past the end
      std::string("\x0a\x02\xc3\x28", 4),  // result that is not UTF-8
      std::string("\x0b", 1),              // start of a group that never ends
  };
  for (const std::string& reply : replies) {
    server_.SetBehaviour([reply](const std::string&) { return Answer{grpc::Status::OK, reply}; });
    Result<ExecOutput> out = exec(Input("t", "m", {}));
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().Text(), text);
    ASSERT_NE(StatusOf(out.error()), nullptr);
    EXPECT_EQ(StatusOf(out.error())->code, kInternal);
  }
}

TEST_F(BackendApiClientTest, SendLimitCountsThePrefix) {
  // A ServerInput holding one param of n bytes encodes to 1 + varint(n) + n bytes.
  auto inputOfSize = [](size_t encoded) {
    ServerInput in;
    in.add_params(std::string(encoded - 1 - 4, 'p'));  // lengths near 4 MiB take a 4-byte varint
    return in;
  };
  ServerInput at_limit = inputOfSize(4194304 - 5);
  ASSERT_EQ(at_limit.ByteSizeLong() + 5, 4194304u);
  ServerInput over = inputOfSize(4194304 - 4);
  ASSERT_EQ(over.ByteSizeLong() + 5, 4194305u);

  Result<ExecOutput> ok = exec(at_limit);
  EXPECT_TRUE(ok.ok()) << ok.error().Text();
  size_t calls = server_.calls();
  Result<ExecOutput> refused = exec(over);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Text(),
            "rpc error: code = ResourceExhausted desc = grpc: trying to send message larger than "
            "max (4194305 vs. 4194304)");
  EXPECT_EQ(StatusOf(refused.error())->code, kResourceExhausted);
  EXPECT_EQ(server_.calls(), calls);  // never sent
}

TEST_F(BackendApiClientTest, ReceiveLimitCountsTheMessage) {
  auto replyOfSize = [](size_t encoded) {
    ServerOutput out;
    out.set_result(std::string(encoded - 1 - 4, 'r'));
    return out;
  };
  ServerOutput at_limit = replyOfSize(4194304);
  ASSERT_EQ(at_limit.ByteSizeLong(), 4194304u);
  ServerOutput over = replyOfSize(4194305);
  ASSERT_EQ(over.ByteSizeLong(), 4194305u);

  server_.SetBehaviour([bytes = at_limit.SerializeAsString()](const std::string&) {
    return Answer{grpc::Status::OK, bytes};
  });
  Result<ExecOutput> ok = exec(Input("t", "m", {}));
  ASSERT_TRUE(ok.ok()) << ok.error().Text();
  EXPECT_EQ(ok->result.size(), 4194304u - 5);

  server_.SetBehaviour([bytes = over.SerializeAsString()](const std::string&) {
    return Answer{grpc::Status::OK, bytes};
  });
  Result<ExecOutput> refused = exec(Input("t", "m", {}));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Text(),
            "rpc error: code = ResourceExhausted desc = grpc: received message larger than max "
            "(4194305 vs. 4194304)");
}

TEST_F(BackendApiClientTest, ResumesOnTheAwaitingExecutorsThread) {
  boost::asio::io_context io;
  std::thread::id before, after, runner;
  auto task = [&]() -> Task<Result<ExecOutput>> {
    before = std::this_thread::get_id();
    Result<ExecOutput> out = co_await stub_->Exec(CallContext{}, EncodeInput(Input("t", "m", {})));
    after = std::this_thread::get_id();
    co_return out;
  };
  std::optional<Result<ExecOutput>> out;
  boost::asio::co_spawn(
      io, [&]() -> Task<void> { out.emplace(co_await task()); }, boost::asio::detached);
  std::thread t([&] {
    runner = std::this_thread::get_id();
    io.run();
  });
  t.join();
  ASSERT_TRUE(out.has_value());
  ASSERT_TRUE(out->ok()) << out->error().Text();
  EXPECT_EQ(before, runner);
  EXPECT_EQ(after, runner);
}

TEST_F(BackendApiClientTest, ManyCallsInFlightOnOneStub) {
  server_.SetBehaviour([](const std::string& raw) {
    ServerInput in;
    in.ParseFromString(raw);
    return TestServer::Result(in.method());
  });
  boost::asio::io_context io;
  constexpr int kCalls = 200;
  int good = 0;
  for (int i = 0; i < kCalls; ++i) {
    boost::asio::co_spawn(
        io,
        [&, i]() -> Task<void> {
          Result<ExecOutput> out =
              co_await stub_->Exec(CallContext{}, EncodeInput(Input("t", std::to_string(i), {})));
          if (out.ok() && out->result == std::to_string(i)) ++good;
        },
        boost::asio::detached);
  }
  io.run();
  EXPECT_EQ(good, kCalls);
}

// A stopped listener destroys its io_contexts with calls still in flight: the coroutines that
// await them end with their context, and the results that come later go nowhere.
TEST_F(BackendApiClientTest, AwaitingContextEndsWhileCallsAreInFlight) {
  server_.SetBehaviour([](const std::string&) {
    Answer held = TestServer::Result("late");
    held.hold = true;
    return held;
  });
  struct FrameEnd {
    std::atomic<int>* ended;
    ~FrameEnd() { ++*ended; }
  };
  constexpr int kCalls = 8;
  std::atomic<int> ended{0}, resumed{0};
  auto io = std::make_unique<boost::asio::io_context>();
  for (int i = 0; i < kCalls; ++i) {
    boost::asio::co_spawn(
        *io,
        [&]() -> Task<void> {
          FrameEnd end{&ended};
          co_await stub_->Exec(CallContext{}, EncodeInput(Input("t", "m", {})));
          ++resumed;
        },
        boost::asio::detached);
  }
  std::thread runner([&] { io->run(); });
  ASSERT_TRUE(server_.WaitHeld(kCalls));
  io->stop();
  runner.join();
  io.reset();
  EXPECT_EQ(ended.load(), kCalls);
  server_.ReleaseHeld(TestServer::Result("late"));
  // The late results are dropped; the connection serves new calls.
  server_.SetBehaviour([](const std::string&) { return TestServer::Result("ok"); });
  Result<ExecOutput> out = exec(Input("t", "m", {}));
  ASSERT_TRUE(out.ok()) << out.error().Text();
  EXPECT_EQ(out->result, "ok");
  EXPECT_EQ(resumed.load(), 0);
}

// The context may end the moment the awaiting coroutine has its result, while the client's
// thread is still returning from handing it over.
TEST_F(BackendApiClientTest, AwaitingContextEndsRightAfterTheResult) {
  for (int round = 0; round < 200; ++round) {
    auto io = std::make_unique<boost::asio::io_context>();
    bool answered = false;
    boost::asio::co_spawn(
        *io,
        [&]() -> Task<void> {
          answered = (co_await stub_->Exec(CallContext{}, EncodeInput(Input("t", "m", {})))).ok();
          io->stop();
        },
        boost::asio::detached);
    io->run();
    io.reset();
    ASSERT_TRUE(answered) << "round " << round;
  }
}

TEST(BackendApiClientForeignConnTest, StubOverAForeignConnectionFails) {
  struct Foreign : ClientConn {
    Error Close() override { return Error(); }
  };
  auto stub = NewMorvalenApiServerClient(std::make_shared<Foreign>());
  Result<ExecOutput> out = ExecOnce(*stub, Input("t", "m", {}));
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().Text(),
            "rpc error: code = Unavailable desc = grpc: the connection is unavailable");
  auto none = NewMorvalenApiServerClient(nullptr);
  EXPECT_FALSE(ExecOnce(*none, Input("t", "m", {})).ok());
}

}  // namespace
}  // namespace morvalen::server_grpc

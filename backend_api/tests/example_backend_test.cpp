// The example backend: its answer rule, its flags, and the server itself called through the stub.
#include "examples/backend/example_backend.h"

#include <gtest/gtest.h>

#include "backend_api/client.h"
#include "backend_api/client_conn.h"
#include "backend_api/tests/exec_helpers.h"
#include "examples/backend/flags.h"

namespace morvalen::examples {
namespace {

using server_grpc::ExecOutput;
using server_grpc::testing::ExecOnce;
using server_grpc::testing::Input;
using server_grpc::testing::MustDial;

// Pins the answer format: target, a dot, method, then the parameters in parentheses joined by
// commas, padded at the end with x until the text is `size` characters long.
TEST(BackendApiExampleBackendTest, AnswerRule) {
  struct Case {
    ServerInput in;
    // A minimum length, not a limit; 0 asks for no padding.
    int64_t size;
    std::string result;
  };
  // Empty parameters still count, so three of them leave two commas. "t.m(a)" has 6 characters, so
  // size 10 adds four x, while "t.m()" is exactly 5 long and gets none at size 5.
  std::vector<Case> cases = {
      {Input("", "", {}), 0, ".()"},
      {Input("calc", "add", {"1", "2"}), 0, "calc.add(1,2)"},
      {Input("t", "m", {"", "", ""}), 0, "t.m(,,)"},
      {Input("t", "m", {"a"}), 10, "t.m(a)xxxx"},
      {Input("t", "m", {"abcdef"}), 5, "t.m(abcdef)"},  // never cut
      {Input("t", "m", {}), 5, "t.m()"},
  };
  for (const Case& c : cases) EXPECT_EQ(ExampleResult(c.in, c.size), c.result);
}

TEST(BackendApiExampleBackendTest, Flags) {
  // Takes the list by value so that the program name can go in front, giving ParseFlags the layout
  // of main's argc and argv.
  auto parse = [](std::vector<const char*> args) {
    args.insert(args.begin(), "morvalen-example-backend");
    return ParseFlags(static_cast<int>(args.size()), args.data());
  };
  Result<BackendOptions> none = parse({});
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->addr, "127.0.0.1:50051");
  EXPECT_EQ(none->delay_ms, 0);
  EXPECT_EQ(none->fail_every, 0);

  // Mixes the two accepted spellings, "--flag value" and "--flag=value", in one command line.
  Result<BackendOptions> all =
      parse({"--addr", "127.0.0.1:7000", "--delay-ms=5", "--fail-every", "3", "--fail-code=14",
             "--fail-msg", "down for a bit", "--result-size", "64", "--threads=2"});
  ASSERT_TRUE(all.ok()) << all.error().Text();
  EXPECT_EQ(all->addr, "127.0.0.1:7000");
  EXPECT_EQ(all->delay_ms, 5);
  EXPECT_EQ(all->fail_every, 3);
  EXPECT_EQ(all->fail_code, 14);
  EXPECT_EQ(all->fail_msg, "down for a bit");
  EXPECT_EQ(all->result_size, 64);
  EXPECT_EQ(all->threads, 2);

  // Each entry breaks one rule: a negative or non-numeric delay, a fail code of 0 (OK in gRPC, so
  // no failure), no threads, exponent notation, an unknown flag, a flag without its value.
  for (std::vector<const char*> bad :
       std::vector<std::vector<const char*>>{{"--delay-ms", "-1"},
                                             {"--delay-ms", "x"},
                                             {"--fail-code", "0"},
                                             {"--threads", "0"},
                                             {"--result-size", "1e3"},
                                             {"--nope", "1"},
                                             {"--addr"}}) {
    EXPECT_FALSE(parse(bad).ok()) << bad[0];
  }
}

TEST(BackendApiExampleBackendTest, ServesThroughTheStub) {
  server_grpc::BackendClient client;
  BackendOptions o;
  // Port 0 lets the system pick a free port; Start returns the real one, which the dial below
  // needs.
  o.addr = "127.0.0.1:0";
  o.fail_every = 3;
  // Status code 5 is NotFound, the name expected in the error text below.
  o.fail_code = 5;
  o.fail_msg = "every third";
  o.result_size = 32;
  o.delay_ms = 2;
  o.threads = 2;
  ExampleBackend backend(o);
  Result<int> port = backend.Start();
  ASSERT_TRUE(port.ok()) << port.error().Text();
  auto cc = MustDial(client, "127.0.0.1:" + std::to_string(*port));
  auto stub = server_grpc::NewMorvalenApiServerClient(cc);
  // ExecOnce returns only when its call has ended, so calls arrive in the order of `i` even with
  // two server threads, and exactly the 3rd and 6th fail.
  for (int i = 1; i <= 6; ++i) {
    Result<ExecOutput> out = ExecOnce(*stub, Input("calc", "add", {std::to_string(i), "2"}));
    if (i % 3 == 0) {
      ASSERT_FALSE(out.ok()) << i;
      EXPECT_EQ(out.error().Text(), "rpc error: code = NotFound desc = every third");
    } else {
      ASSERT_TRUE(out.ok()) << out.error().Text();
      // "calc.add(1,2)" is 13 characters, so a result size of 32 takes 19 x; `i` stays a single
      // digit, which keeps that number constant.
      EXPECT_EQ(out->result, "calc.add(" + std::to_string(i) + ",2)" + std::string(19, 'x'));
    }
  }
  // Failed calls are counted too: four answers and two errors make 6.
  EXPECT_EQ(backend.calls(), 6u);
  EXPECT_TRUE(cc->Close().ok());
  backend.Shutdown();
}

// The call's metadata reaches a grpc++ server as header fields; the example backend's check sees
// the identity among them.
TEST(BackendApiExampleBackendTest, WhoamiEchoesTheIdentityMetadata) {
  server_grpc::BackendClient client;
  BackendOptions o;
  o.addr = "127.0.0.1:0";
  o.threads = 1;
  ExampleBackend backend(o);
  Result<int> port = backend.Start();
  ASSERT_TRUE(port.ok()) << port.error().Text();
  auto cc = MustDial(client, "127.0.0.1:" + std::to_string(*port));
  auto stub = server_grpc::NewMorvalenApiServerClient(cc);
  server_grpc::CallContext ctx;
  ctx.metadata = std::make_shared<const server_grpc::CallMetadata>(
      server_grpc::CallMetadata{{"x-morvalen-subject", "user-1"},
                                {"x-morvalen-claim-email", "u@example.com"},
                                {"x-request-id", "r-1"},
                                {"user-agent", "Browser/1 morvalen-h2/1.0"},
                                {"x-morvalen-identity", "alice"}});
  Result<ExecOutput> out = ExecOnce(*stub, Input("identity", "whoami", {}), ctx);
  ASSERT_TRUE(out.ok()) << out.error().Text();
  // Only the x-morvalen- entries come back, ordered by name rather than as given; the request id
  // and user agent are left out.
  EXPECT_EQ(out->result,
            R"({"x-morvalen-claim-email":"u@example.com","x-morvalen-identity":"alice",)"
            R"("x-morvalen-subject":"user-1"})");
  // The same stub without a context: metadata belongs to one call and does not carry over to the
  // next on the connection.
  out = ExecOnce(*stub, Input("identity", "whoami", {}));
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->result, "{}");
  EXPECT_TRUE(cc->Close().ok());
  backend.Shutdown();
}

TEST(BackendApiExampleBackendTest, ShutsDownWithCallsWaitingOnTheirDelay) {
  server_grpc::BackendClient client;
  BackendOptions o;
  o.addr = "127.0.0.1:0";
  o.delay_ms = 60000;
  o.threads = 1;
  ExampleBackend backend(o);
  Result<int> port = backend.Start();
  ASSERT_TRUE(port.ok());
  auto cc = MustDial(client, "127.0.0.1:" + std::to_string(*port));
  auto stub = server_grpc::NewMorvalenApiServerClient(cc);
  std::optional<Result<ExecOutput>> out;
  // ExecOnce blocks until the call ends, so it needs its own thread while this one shuts the
  // backend down.
  std::thread caller([&] { out.emplace(ExecOnce(*stub, Input("t", "m", {}))); });
  // Waits up to 200 times 20 ms, about 4 s, for the backend to count the call, so that Shutdown
  // meets one already under way.
  for (int i = 0; i < 200 && backend.calls() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(backend.calls(), 1u);
  backend.Shutdown();  // must not wait for the minute
  // The call has no deadline of its own, so this returns once the shutdown has ended it; `out` is
  // written by that thread and may be read only after the join.
  caller.join();
  ASSERT_TRUE(out.has_value());
  EXPECT_FALSE(out->ok());
  EXPECT_TRUE(cc->Close().ok());
}

}  // namespace
}  // namespace morvalen::examples

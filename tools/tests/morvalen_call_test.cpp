/*
 * Runs the morvalen-call program as a child process against a small WebSocket server in the test
 * and checks exit status, standard output and standard error. The server handles one connection on
 * its own thread, records the upgrade target and the request, and then behaves as its mode says.
 * Recorded values are written by that thread, so a test calls Finish(), which joins it, before
 * reading them. Usage errors and a refused connection are tested without the server.
 */
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/websocket.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/process.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using std::chrono::seconds;

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
constexpr char kResponse[] = R"({"protocol":"morvalen-call","result":"ok","id":1})";

// What the stand-in gateway does after it has read the request.
enum class Mode { kRespond, kDropConnection, kCloseFrame, kSilent };

// A WebSocket server on 127.0.0.1 that takes one connection and reads one request.
class FakeGateway {
 public:
  // The acceptor binds to a free port and listens at once, so url() is valid and a client can
  // connect even before the thread starts.
  explicit FakeGateway(Mode mode) : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    // Spawned before the thread starts, because run() returns immediately when there is no work.
    asio::co_spawn(io_, serve(mode), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~FakeGateway() { Finish(); }

  // Waits until the connection (if one came) has ended; a pending accept is cancelled.
  void Finish() {
    // Makes a second call harmless, so the destructor may follow an explicit Finish().
    if (!thread_.joinable()) return;
    // Posted to the server's thread because the acceptor must not be used from two threads at
    // once. Closing it fails a pending accept, which ends serve(); a connection already accepted
    // carries on, and the join waits for it.
    asio::post(io_, [this] { acceptor_.close(); });
    thread_.join();
  }

  // Call it before Finish(): once the acceptor is closed, asking for its local endpoint throws.
  std::string url() const {
    return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/rpc";
  }
  // Valid after Finish.
  const std::string& target() const { return target_; }
  const std::string& request() const { return request_; }

 private:
  asio::awaitable<void> serve(Mode mode) {
    auto [acceptError, socket] = co_await acceptor_.async_accept(kNoThrow);
    if (acceptError) co_return;
    beast::flat_buffer buffer;
    beast::http::request<beast::http::string_body> upgrade;
    // The upgrade request is read separately from the WebSocket accept so that its target can be
    // recorded first.
    if (auto [ec, n] = co_await beast::http::async_read(socket, buffer, upgrade, kNoThrow); ec) {
      co_return;
    }
    target_ = std::string(upgrade.target());
    websocket::stream<tcp::socket> ws(std::move(socket));
    if (auto [ec] = co_await ws.async_accept(upgrade, kNoThrow); ec) co_return;
    // The client sends its message only after the handshake is answered, so no part of the request
    // is discarded here.
    buffer.clear();
    if (auto [ec, n] = co_await ws.async_read(buffer, kNoThrow); ec) co_return;
    request_ = beast::buffers_to_string(buffer.data());
    buffer.clear();
    switch (mode) {
      case Mode::kRespond:
        // The temporary string lives until the end of the whole co_await expression, so the buffer
        // stays valid during the write.
        co_await ws.async_write(asio::buffer(std::string(kResponse)), kNoThrow);
        co_await ws.async_read(buffer, kNoThrow);  // until the client closes
        break;
      case Mode::kDropConnection:
        // Closes the TCP socket without a close frame, so the client sees a broken connection and
        // has no close code.
        ws.next_layer().close();
        break;
      case Mode::kCloseFrame:
        // going_away is close code 1001, the number the test expects in the error text.
        co_await ws.async_close(websocket::close_code::going_away, kNoThrow);
        break;
      case Mode::kSilent:
        co_await ws.async_read(buffer, kNoThrow);  // until the client gives up
        break;
    }
  }

  // Declared before the acceptor, which is built on it and must be destroyed first.
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::string target_;
  std::string request_;
};

struct CallResult {
  int status = -1;
  std::string out;
  std::string err;
};

CallResult runCall(std::vector<std::string> args) {
  morvalen::testing::ChildProcess process({MORVALEN_CALL_BIN, std::move(args), "", {}, {}});
  CallResult run;
  // The wait is longer than the program's own default limit of 10 seconds. Without an exit status
  // the result is -1, which matches no expected status.
  run.status = process.Wait(seconds(30)).value_or(-1);
  run.out = process.Stdout();
  run.err = process.Stderr();
  return run;
}

TEST(MorvalenCall, PrintsTheResponse) {
  CallResult run;
  std::string request, target;
  {
    FakeGateway gateway(Mode::kRespond);
    run = runCall({gateway.url(), "svc.echo", "a", "b\"<c>", "", "\xFF"});
    gateway.Finish();
    request = gateway.request();
    target = gateway.target();
  }
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, std::string(kResponse) + "\n");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(target, "/rpc");
  EXPECT_EQ(request, R"({"protocol":"morvalen-call","method":"svc.echo",)"
                     R"("params":["a","b\"\u003cc\u003e","","\ufffd"],"id":1})");
}

TEST(MorvalenCall, NoParameters) {
  std::string request;
  CallResult run;
  {
    FakeGateway gateway(Mode::kRespond);
    run = runCall({"--timeout", "20", gateway.url(), "svc.ping"});
    gateway.Finish();
    request = gateway.request();
  }
  EXPECT_EQ(run.status, 0) << run.err;
  // No parameters must still give an empty array, not a missing member.
  EXPECT_EQ(request, R"({"protocol":"morvalen-call","method":"svc.ping","params":[],"id":1})");
}

TEST(MorvalenCall, EndsWithStatusOneWithoutAResponse) {
  struct Case {
    Mode mode;
    std::vector<std::string> options;
    std::string err;
  };
  const Case cases[] = {
      {Mode::kDropConnection, {}, "the connection ended without a response"},
      {Mode::kCloseFrame, {}, "closed the connection (close code 1001) without a response"},
      {Mode::kSilent, {"--timeout=0.3"}, "no response within"},
  };
  // Each case gets a new gateway, since one serves a single connection. Its destructor joins the
  // thread at the end of the inner scope.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    CallResult run;
    {
      FakeGateway gateway(c.mode);
      std::vector<std::string> args = c.options;
      // The options go before the URL, because the program stops looking for options there.
      args.insert(args.end(), {gateway.url(), "svc"});
      run = runCall(args);
    }
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
  }
}

TEST(MorvalenCall, RefusedConnection) {
  // Relies on nothing listening at the chosen port by the time the program connects.
  const std::string url =
      "ws://127.0.0.1:" + std::to_string(morvalen::testing::FreePort()) + "/rpc";
  CallResult run = runCall({url, "svc.echo"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find("cannot connect to 127.0.0.1:"), std::string::npos) << run.err;
}

TEST(MorvalenCall, UsageErrors) {
  // In order: no arguments, no method, wrong scheme, port 0, port above 65535, empty host,
  // unclosed bracket, zero timeout, non-numeric timeout, missing timeout value and unknown option.
  // Each is refused while parsing, before any connection is tried.
  const std::vector<std::string> cases[] = {
      {},
      {"ws://127.0.0.1:1/rpc"},
      {"http://127.0.0.1:1/rpc", "a.b"},
      {"ws://127.0.0.1:0/rpc", "a.b"},
      {"ws://127.0.0.1:99999/rpc", "a.b"},
      {"ws://:80/rpc", "a.b"},
      {"ws://[::1/rpc", "a.b"},
      {"--timeout", "0", "ws://127.0.0.1:1/rpc", "a.b"},
      {"--timeout", "ten", "ws://127.0.0.1:1/rpc", "a.b"},
      {"--timeout"},
      {"--verbose", "ws://127.0.0.1:1/rpc", "a.b"},
  };
  for (const auto& args : cases) {
    CallResult run = runCall(args);
    // The first case has no arguments, so args[0] may be read only after the emptiness check.
    EXPECT_EQ(run.status, 2) << (args.empty() ? "" : args[0]);
    EXPECT_NE(run.err.find("usage: morvalen-call"), std::string::npos);
  }
}

}  // namespace

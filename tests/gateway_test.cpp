// The whole gateway in the test process: the real HTTP listener, server, clients, pool and
// backend connections, a real grpc++ backend, and a raw WebSocket client over TCP.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "commons/http/listener.h"
#include "commons/log/log.h"
#include "server/io_thread.h"
#include "server/server.h"
#include "tests/support/process.h"
#include "tests/support/test_backend.h"
#include "websocket/tests/support/ws_test_client.h"

namespace morvalen {
namespace {

using namespace std::chrono_literals;
using server::Options;
using ws_test::Frame;
using ws_test::WsTestClient;

// One backend serves every test in the program: Environment creates it before the first test and
// deletes it after the last. A test that stops it or changes its behaviour therefore affects the
// tests after it unless that is undone.
testing::TestBackend* backend = nullptr;

// What the process logger wrote while a test ran.
class LogCapture {
 public:
  // The sink holds a pointer to this object, and entries may come from the gateway's threads, so
  // text_ is touched only under mu_.
  LogCapture() {
    log::SetSinkForTesting([this](std::string_view entry) {
      std::lock_guard lock(mu_);
      // substr throws std::out_of_range when an entry is shorter than 20 characters, so this
      // relies on each entry carrying its full prefix.
      text_.append(entry.substr(20));  // without the date-time prefix
    });
  }
  // Setting an empty sink drops the lambda, and with it the pointer to this object, before the
  // members go away.
  ~LogCapture() { log::SetSinkForTesting({}); }
  std::string text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

class Environment : public ::testing::Environment {
 public:
  void SetUp() override { backend = new testing::TestBackend(); }
  void TearDown() override {
    delete backend;
    backend = nullptr;
  }
};
// The variable exists only for its initialiser, which registers the environment before main runs
// the tests. GoogleTest owns the object from then on, so nothing here deletes it.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new Environment);

// Records what the listeners of one server saw.
struct Events {
  // Guards the four members below: the listeners write them on the gateway's threads while the
  // test thread reads them.
  std::mutex mu;
  std::vector<std::string> connected;
  std::vector<std::string> disconnected;
  std::vector<Error> errors;
  // Holds the newest client alive after its connection has ended, so TearDown has to let go of it
  // before the server is destroyed.
  std::shared_ptr<server::Client> last;

  // Takes mu itself, and std::mutex is not recursive, so calling this while holding mu would
  // deadlock. That is why the tests wait on it first and lock mu only afterwards to look at the
  // lists.
  size_t disconnects() {
    std::lock_guard lock(mu);
    return disconnected.size();
  }
};

class GatewayTest : public ::testing::Test {
 protected:
  // Builds the gateway from the inside out: listener, I/O threads, server, event listeners, and
  // only then the route and the open port. A first connection thus finds everything in place.
  // Tests that need options set them before this call, as the server gets them here.
  void Start(Options options = {}) {
    listener_ = std::make_unique<http::Listener>(table_, 2);
    threads_ = std::make_unique<server::IoThreads>(*listener_, nullptr);
    server_ = server::New(std::make_shared<Options>(std::move(options)), backend_,
                          backend->address(), threads_.get());
    // The inner scope releases events_.mu before the error and disconnect listeners are attached,
    // so no call into the client is made under the lock those listeners take themselves.
    server_->OnConnection([this](const std::shared_ptr<server::Client>& c) {
      {
        std::lock_guard lock(events_.mu);
        events_.connected.push_back(c->ID());
        events_.last = c;
      }
      c->OnError([this](const Error& err) {
        std::lock_guard lock(events_.mu);
        events_.errors.push_back(err);
      });
      c->OnDisconnect([this](const std::shared_ptr<server::Client>& gone) {
        std::lock_guard lock(events_.mu);
        events_.disconnected.push_back(gone->ID());
      });
    });
    table_.Handle("/rpc", server_->HTTPHandler());
    // Port 0 lets the system pick a free port, which the tests then read from listener_->Port().
    // This keeps parallel runs from colliding.
    ASSERT_TRUE(listener_->Listen("127.0.0.1:0").ok());
    thread_ = std::thread([this] { EXPECT_TRUE(listener_->Serve().ok()); });
  }

  // The order matters. Serve has to return and its thread be joined while listener_ still exists,
  // because the thread's lambda uses it. Then the last client reference is dropped and the I/O
  // threads are stopped, and only after that are server, listener and threads destroyed. The null
  // checks cover a test that never called Start.
  void TearDown() override {
    if (listener_) {
      listener_->Stop();
      thread_.join();
    }
    events_.last.reset();
    if (threads_) threads_->Stop();
    server_.reset();
    listener_.reset();
    threads_.reset();
    // The backend outlives this fixture, so a behaviour set by one test would otherwise answer the
    // calls of the next.
    backend->SetBehaviour({});
  }

  // Uses EXPECT rather than ASSERT because ASSERT can only return from a void function. After a
  // failed connect or handshake the caller still gets a client, and the failure is already
  // recorded.
  WsTestClient Connect(std::string_view path = "/rpc") {
    WsTestClient c;
    EXPECT_TRUE(c.Connect("127.0.0.1", listener_->Port()).ok());
    auto answer = c.Handshake(path);
    EXPECT_TRUE(answer.ok()) << answer.error().Text();
    if (answer.ok()) {
      EXPECT_EQ(answer->status, 101) << answer->head;
    }
    return c;
  }

  // Sends one request and returns the answer's payload ("" when none came).
  static std::string Call(WsTestClient& c, std::string_view request) {
    // Only the payload is compared by callers. The opcode is ignored here, so a test that cares
    // about text or binary reads the message itself.
    EXPECT_TRUE(c.SendText(request).ok());
    auto reply = c.ReadMessage();
    EXPECT_TRUE(reply.ok()) << request << ": " << reply.error().Text();
    return reply.ok() ? reply->payload : "";
  }

  // Waits (bounded) until `done` holds.
  template <class F>
  static bool Eventually(F done, std::chrono::milliseconds limit = 5s) {
    // The condition is tried at least once, and the limit is checked only between tries. A
    // condition that blocks, such as one making a call, can therefore overrun the limit by the
    // length of one try.
    auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  server_grpc::BackendClient backend_;  // outlives the server
  std::shared_ptr<server::Server> server_;
  http::HandlerTable table_;
  std::unique_ptr<http::Listener> listener_;
  std::unique_ptr<server::IoThreads> threads_;
  std::thread thread_;
  // The listeners installed by Start write here through the captured fixture pointer. As the last
  // member it is destroyed first, so TearDown has to have stopped the threads by then.
  Events events_;
};

// Only the first two dot-separated parts of a method count: "a.b.c" reaches the backend as "a" and
// "b", and the answer reads "a.b(x)". One dot is enough even with an empty side, as "a." and ".m"
// show.
TEST_F(GatewayTest, AnswersRequestsByteForByte) {
  Start();
  WsTestClient c = Connect();
  struct Case {
    // The cases also pin how input is normalised: keys match in any letter case, a null or
    // non-string parameter becomes an empty string, a null id is left out of the answer, a
    // 30-digit id keeps all its digits, and text after the closing brace is ignored.
    std::string request;
    std::string response;
  } cases[] = {
      {R"({"protocol":"p","method":"svc.echo","params":["a","b"],"id":1})",
       R"J({"protocol":"p","result":"svc.echo(a,b)","id":1})J"},
      {R"({"METHOD":"a.b.c","Params":["x"],"ID":"s"})",
       R"J({"protocol":"","result":"a.b(x)","id":"s"})J"},
      {R"({"method":"a.","id":null})", R"J({"protocol":"","result":"a.()"})J"},
      {R"({"method":".m","params":null,"id":[1, {"k" : 2}]})",
       R"J({"protocol":"","result":".m()","id":[1,{"k":2}]})J"},
      {R"({"method":"t.m","params":["<a&b>","",null],"id":123456789012345678901234567890})",
       R"J({"protocol":"","result":"t.m(\u003ca\u0026b\u003e,,)","id":123456789012345678901234567890})J"},
      {R"({"method":"t.m","params":["x",2],"id":"<&>"} trailing)",
       R"J({"protocol":"","result":"t.m(x,)","id":"\u003c\u0026\u003e"})J"},
      {R"({"protocol":"\u00e9\n","method":"t.m","params":["\ud83d\ude00"]})",
       "{\"protocol\":\"\xc3\xa9\\n\",\"result\":\"t.m(\xf0\x9f\x98\x80)\"}"},
  };
  // All cases share one connection, so each answer also shows that the odd request before it left
  // the connection usable.
  for (const auto& tc : cases) EXPECT_EQ(Call(c, tc.request), tc.response) << tc.request;
}

TEST_F(GatewayTest, BackendStatusBecomesServerError) {
  Start();
  backend->SetBehaviour([](const ServerInput&, ServerOutput*) {
    return grpc::Status(grpc::StatusCode::NOT_FOUND, "no <such> thing");
  });
  WsTestClient c = Connect();
  EXPECT_EQ(
      Call(c, R"({"method":"a.b","id":7})"),
      R"({"protocol":"","error":{"code":-32000,"message":"rpc error: code = NotFound desc = no \u003csuch\u003e thing","data":{"code":5,"message":"no \u003csuch\u003e thing"}},"id":7})");
  // An empty result is still written as "result":"", unlike a null id, which is left out.
  backend->SetBehaviour([](const ServerInput&, ServerOutput* out) {
    out->set_result("");
    return grpc::Status::OK;
  });
  EXPECT_EQ(Call(c, R"({"method":"a.b","id":8})"), R"({"protocol":"","result":"","id":8})");
}

TEST_F(GatewayTest, RequestsThatCannotBeHandledEndTheConnectionWithoutAnswer) {
  Start();
  for (std::string bad :
       {R"({"method":"nodot","id":1})", "not json", "", R"({"method":5})", R"([1,2])", "null"}) {
    WsTestClient c = Connect();
    ASSERT_TRUE(c.SendText(bad).ok());
    // A valid request follows directly behind the bad one, to show that nothing after a message
    // that cannot be handled gets an answer.
    ASSERT_TRUE(c.SendText(R"({"method":"a.b","id":2})").ok());  // never read
    EXPECT_TRUE(c.ExpectEof().ok()) << bad;
  }
  // One disconnect for each of the six bad messages. The end of the stream can reach the client
  // before the disconnect listener has run, hence the wait.
  EXPECT_TRUE(Eventually([&] { return events_.disconnects() == 6; }));
  std::lock_guard lock(events_.mu);
  EXPECT_TRUE(events_.errors.empty());
}

TEST_F(GatewayTest, BinaryMessagesAreAnsweredAlikeAndBinaryResponsesOnRequest) {
  Options o;
  o.BinaryMessage = true;
  Start(std::move(o));
  WsTestClient c = Connect();
  ASSERT_TRUE(c.SendBinary(R"({"method":"a.b","id":1})").ok());
  auto reply = c.ReadMessage();
  ASSERT_TRUE(reply.ok());
  // Opcode 2 marks a binary frame, where 1 would be text. The payload is the same JSON a text
  // request would get.
  EXPECT_EQ(reply->opcode, 2);
  EXPECT_EQ(reply->payload, R"J({"protocol":"","result":"a.b()","id":1})J");
}

TEST_F(GatewayTest, HandshakeChecksInOrder) {
  std::vector<int> refused;
  std::mutex mu;
  Options o;
  // Gets the status of the failed check, such as 405 or 403, whereas the client is sent 503 for
  // each refusal. Collecting the statuses here is how the test sees the difference.
  o.OnError = [&](http::Response&, const http::ServerRequest&, int status, const Error&) {
    std::lock_guard lock(mu);
    refused.push_back(status);
  };
  o.OnCheckOrigin = [](const http::ServerRequest& r) {
    return r.message["Origin"] != "http://evil.example";
  };
  Start(std::move(o));
  // Leaves out the Connection header and the closing blank line, so that each case can add its
  // own.
  const std::string ok =
      "Host: x\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  // Several refused requests break more than one rule, and the reason names the first check that
  // failed: the second case lacks everything from the upgrade token on, yet only Connection is
  // reported. The two upgraded cases show what is tolerated: tokens in any letter case, 13 in a
  // second version header, HTTP/1.0 without Host, and a key as short as "x".
  struct Case {
    std::string request;
    int status;  // 0: upgraded
    std::string reason;
  } cases[] = {
      {"POST /rpc HTTP/1.1\r\nConnection: Upgrade\r\n" + ok + "Content-Length: 0\r\n\r\n", 405,
       "websocket: not a websocket handshake: request method is not GET"},
      {"GET /rpc HTTP/1.1\r\nHost: x\r\n\r\n", 400,
       "websocket: not a websocket handshake: 'upgrade' token not found in 'Connection' header"},
      {"GET /rpc HTTP/1.1\r\nConnection: upgrade\r\nHost: x\r\nUpgrade: h2c\r\n\r\n", 400,
       "websocket: not a websocket handshake: 'websocket' token not found in 'Upgrade' header"},
      {"GET /rpc HTTP/1.1\r\nConnection: Upgrade\r\nHost: x\r\nUpgrade: websocket\r\n"
       "Sec-WebSocket-Version: 8\r\n\r\n",
       400, "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header"},
      {"GET /rpc HTTP/1.1\r\nConnection: Upgrade\r\n" + ok + "Origin: http://evil.example\r\n\r\n",
       403, "websocket: 'Origin' header value not allowed"},
      {"GET /rpc HTTP/1.1\r\nConnection: Upgrade\r\nHost: x\r\nUpgrade: websocket\r\n"
       "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: \r\n\r\n",
       400, "websocket: not a websocket handshake: `Sec-Websocket-Key' header is missing or blank"},
      {"GET /rpc?x=1 HTTP/1.1\r\nConnection: keep-alive, UPGRADE\r\nHost: x\r\nUpgrade: "
       "WebSocket\r\n"
       "Sec-WebSocket-Version: 8\r\nSec-WebSocket-Version: 13\r\nOrigin: http://other.example\r\n"
       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
       0, ""},
      {"GET /rpc HTTP/1.0\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
       "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: x\r\n\r\n",
       0, ""},
  };
  std::vector<int> expected;
  for (const auto& tc : cases) {
    WsTestClient c;
    ASSERT_TRUE(c.Connect("127.0.0.1", listener_->Port()).ok());
    ASSERT_TRUE(c.SendRaw(tc.request).ok());
    auto answer = c.ReadHttpResponse();
    ASSERT_TRUE(answer.ok()) << tc.request;
    if (tc.status == 0) {
      EXPECT_EQ(answer->status, 101) << answer->head;
      // The three are Upgrade, Connection and Sec-WebSocket-Accept. Any further header in the
      // answer fails the test.
      EXPECT_EQ(answer->headers.size(), 3u) << answer->head;
      EXPECT_EQ(answer->Header("Upgrade"), "websocket");
      EXPECT_EQ(answer->Header("Connection"), "Upgrade");
      EXPECT_EQ(answer->head.rfind("HTTP/1.1 101 Switching Protocols\r\n", 0), 0u);
      continue;
    }
    expected.push_back(tc.status);
    EXPECT_EQ(answer->status, 503) << tc.request;
    EXPECT_EQ(answer->Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(answer->Header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(answer->body, "Websocket Error: " + tc.reason + "\n");
  }
  std::lock_guard lock(mu);
  // Comparing whole lists shows that OnError ran once per refusal, in the order of the requests,
  // and not at all for the upgraded ones.
  EXPECT_EQ(refused, expected);
}

TEST_F(GatewayTest, AcceptKeyFollowsTheHandshakeRule) {
  Start();
  WsTestClient c;
  ASSERT_TRUE(c.Connect("127.0.0.1", listener_->Port()).ok());
  ASSERT_TRUE(
      c.SendRaw(WsTestClient::UpgradeRequest("/rpc", "x", "dGhlIHNhbXBsZSBub25jZQ==")).ok());
  auto answer = c.ReadHttpResponse();
  ASSERT_TRUE(answer.ok());
  // This key and accept value are the sample pair from RFC 6455, so the expected text does not
  // depend on the gateway's own computation.
  EXPECT_EQ(answer->Header("Sec-WebSocket-Accept"), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST_F(GatewayTest, DataBeforeTheHandshakeAnswerClosesTheConnection) {
  Start();
  WsTestClient c;
  ASSERT_TRUE(c.Connect("127.0.0.1", listener_->Port()).ok());
  // The frame goes out in the same send as the request, so it cannot have waited for the 101. The
  // connection then ends without an answer, and no connection listener is called.
  std::string early = WsTestClient::UpgradeRequest("/rpc", "x", "dGhlIHNhbXBsZSBub25jZQ==") +
                      ws_test::EncodeFrame(ws_test::TextFrame(R"({"method":"a.b"})"));
  ASSERT_TRUE(c.SendRaw(early).ok());
  EXPECT_TRUE(c.ExpectEof().ok());
  std::lock_guard lock(events_.mu);
  EXPECT_TRUE(events_.connected.empty());
}

TEST_F(GatewayTest, PingsFlowAtThePingPeriod) {
  Options o;
  o.PingTimeout = 1s;
  o.PingPeriod = 100ms;
  Start(std::move(o));
  WsTestClient c = Connect();
  int pings = 0;
  for (int i = 0; i < 3; ++i) {
    auto f = c.ReadFrame(2s);
    ASSERT_TRUE(f.ok()) << f.error().Text();
    EXPECT_EQ(f->opcode, 9);
    EXPECT_TRUE(f->payload.empty());
    ++pings;
  }
  EXPECT_EQ(pings, 3);
  // Requests are still answered between pings.
  EXPECT_EQ(Call(c, R"({"method":"a.b","id":1})"), R"J({"protocol":"","result":"a.b()","id":1})J");
}

// A peer that floods pings and does not read, with no time limits set: the gateway stops reading
// it while a pong cannot be written, keeps the connection, and answers every ping once the peer
// reads. Meanwhile the keep-alive pings cannot get their turn: each fails, is logged, and the
// client stays connected.
TEST_F(GatewayTest, UnreadPingFloodsKeepTheConnectionAndAreAnsweredOnceThePeerReads) {
  LogCapture log;
  Options o;
  o.PingTimeout = 1s;
  o.PingPeriod = 200ms;
  Start(std::move(o));
  WsTestClient c;
  // A small receive buffer makes the gateway's writes back up early.
  ASSERT_TRUE(c.Connect("127.0.0.1", listener_->Port(), {.receive_buffer = 4096}).ok());
  ASSERT_TRUE(c.Handshake("/rpc").ok());
  constexpr int kPings = 60000;  // far more pong bytes than the sockets between them hold
  // A control frame may carry at most 125 bytes, so each pong is 127 bytes with its two-byte
  // header, and 60000 of them come to about 7.6 MB.
  const std::string ping = ws_test::EncodeFrame(ws_test::PingFrame(std::string(125, 'p')));
  std::string flood;
  for (int i = 0; i < kPings; ++i) flood += ping;
  // The gateway stops reading the flood once its pongs back up, so it is sent beside the reads.
  std::thread sender([&] { EXPECT_TRUE(c.SendRaw(flood, 30s).ok()); });
  std::this_thread::sleep_for(2500ms);  // longer than any bound on a frame of the gateway's own
  int pongs = 0;
  Error failed;
  // Stops at the last pong or at the first problem. Any frame other than a pong or a ping counts
  // as a problem, including a close from the gateway.
  while (pongs < kPings && failed.ok()) {
    auto f = c.ReadFrame(10s);
    if (!f.ok()) {
      failed = f.error();
    } else if (f->opcode == 10) {
      ++pongs;
    } else if (f->opcode != 9) {  // 9: a keep-alive ping that got through before the flood
      failed = Error::New("frame of opcode " + std::to_string(f->opcode));
    }
  }
  // After a failure nobody reads any more, so the sender could stay blocked for up to its 30 s
  // limit and hold up the join.
  if (!failed.ok()) c.ShutdownWrite();  // ends the sender too
  sender.join();
  ASSERT_TRUE(failed.ok()) << "after " << pongs << " pongs: " << failed.Text();
  EXPECT_EQ(Call(c, R"({"method":"a.b","id":1})"), R"J({"protocol":"","result":"a.b()","id":1})J");
  EXPECT_EQ(events_.disconnects(), 0u);
  EXPECT_NE(log.text().find("ping: websocket: write timeout\n"), std::string::npos) << log.text();
}

TEST_F(GatewayTest, ReadDeadlineDisconnectsSilentPeersAndPongsExtendIt) {
  Options o;
  // A silent peer gets 300 ms, while a pong moves the deadline to 2 s. The ponging client thus
  // also survives the wait of up to 1 s for the silent one's end, during which it sends nothing.
  o.ReadTimeout = 300ms;
  o.PongTimeout = 2s;
  Start(std::move(o));
  WsTestClient silent = Connect();
  WsTestClient ponging = Connect();
  auto start = std::chrono::steady_clock::now();
  // The ponging client keeps its connection for well past the read time-out.
  while (std::chrono::steady_clock::now() - start < 900ms) {
    ASSERT_TRUE(ponging.SendPong().ok());
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(silent.ExpectEof(1s).ok());
  EXPECT_EQ(Call(ponging, R"({"method":"a.b","id":1})"),
            R"J({"protocol":"","result":"a.b()","id":1})J");
  EXPECT_TRUE(Eventually([&] { return events_.disconnects() >= 1; }));
  std::lock_guard lock(events_.mu);
  EXPECT_TRUE(events_.errors.empty());
}

TEST_F(GatewayTest, ReadLimitIsExactAndOneMoreCloses1009) {
  Options o;
  o.MaxMessageSize = 64;
  Start(std::move(o));
  WsTestClient c = Connect();
  std::string exact = R"({"method":"a.b","id":1})";
  // The request is 23 bytes long, so 41 spaces bring it to the limit of 64. JSON allows the
  // trailing blanks, and one more makes 65, which is answered with 1009, message too big.
  exact.append(64 - exact.size(), ' ');
  EXPECT_EQ(Call(c, exact), R"J({"protocol":"","result":"a.b()","id":1})J");
  ASSERT_TRUE(c.SendText(exact + " ").ok());
  auto close = c.ReadFrame();
  ASSERT_TRUE(close.ok());
  EXPECT_EQ(close->opcode, 8);
  EXPECT_EQ(close->CloseCode(), 1009);
  EXPECT_TRUE(c.ExpectEof().ok());
  EXPECT_TRUE(Eventually([&] { return events_.disconnects() == 1; }));
  std::lock_guard lock(events_.mu);
  EXPECT_TRUE(events_.errors.empty());
}

TEST_F(GatewayTest, CloseCodesAndTheErrorListeners) {
  Start();
  struct Case {
    const char* name;
    std::function<void(WsTestClient&)> close;
    int echoed;    // close code the server echoes, 0: none expected
    // 1005 stands for a close frame without a code and 1006 for a connection that ended without a
    // close frame. Of the four endings only 1001 is kept from the error listeners; even a normal
    // 1000 is reported.
    int reported;  // close code the error listeners get, 0: not reported
  } cases[] = {
      {"normal", [](WsTestClient& c) { EXPECT_TRUE(c.SendClose(1000, "bye").ok()); }, 1000, 1000},
      {"going away", [](WsTestClient& c) { EXPECT_TRUE(c.SendClose(1001).ok()); }, 1001, 0},
      {"empty close", [](WsTestClient& c) { EXPECT_TRUE(c.SendEmptyClose().ok()); }, 1005, 1005},
      {"dropped", [](WsTestClient& c) { c.ShutdownWrite(); }, 0, 1006},
  };
  for (const auto& tc : cases) {
    {
      std::lock_guard lock(events_.mu);
      events_.errors.clear();
    }
    size_t before = events_.disconnects();
    WsTestClient c = Connect();
    tc.close(c);
    if (tc.echoed != 0) {
      auto echo = c.ReadFrame();
      ASSERT_TRUE(echo.ok()) << tc.name;
      EXPECT_EQ(echo->opcode, 8) << tc.name;
      EXPECT_EQ(echo->CloseCode(), tc.echoed) << tc.name;
      EXPECT_TRUE(echo->CloseReason().empty()) << tc.name;
    }
    EXPECT_TRUE(c.ExpectEof().ok()) << tc.name;
    // The errors are read only once the disconnect has been seen, since an error still on its way
    // would make the list look empty.
    ASSERT_TRUE(Eventually([&] { return events_.disconnects() == before + 1; })) << tc.name;
    std::lock_guard lock(events_.mu);
    if (tc.reported == 0) {
      EXPECT_TRUE(events_.errors.empty()) << tc.name;
    } else {
      ASSERT_EQ(events_.errors.size(), 1u) << tc.name;
      EXPECT_TRUE(events_.errors[0].IsClose());
      EXPECT_EQ(events_.errors[0].CloseCode(), tc.reported) << tc.name;
      if (tc.reported == 1006) {
        EXPECT_NE(events_.errors[0].Text().find("unexpected EOF"), std::string::npos);
      }
    }
  }
}

TEST_F(GatewayTest, ServerSideDisconnectClosesWithoutCloseFrameOnce) {
  Start();
  WsTestClient c = Connect();
  // The client can have its 101 before the connection listener has stored the ID, so the test
  // waits for the entry.
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(events_.mu);
    return events_.connected.size() == 1;
  }));
  std::string id;
  {
    std::lock_guard lock(events_.mu);
    id = events_.connected[0];
  }
  EXPECT_TRUE(server_->IsConnected(id));
  EXPECT_NE(server_->GetClient(id), nullptr);
  EXPECT_TRUE(server_->Disconnect(id).ok());
  // Disconnecting again succeeds and does nothing, as does an ID that was never registered. The
  // count of one further down confirms it.
  EXPECT_TRUE(server_->Disconnect(id).ok());
  EXPECT_TRUE(c.ExpectEof().ok());
  EXPECT_FALSE(server_->IsConnected(id));
  EXPECT_EQ(server_->GetClient(id), nullptr);
  EXPECT_TRUE(server_->Disconnect("never-registered").ok());
  // Gives a second, unwanted disconnect notice time to arrive before the count is checked.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(events_.disconnects(), 1u);
  std::lock_guard lock(events_.mu);
  EXPECT_TRUE(events_.errors.empty());
}

TEST_F(GatewayTest, DuplicateIDIsRefusedAndTheFirstClientUntouched) {
  LogCapture logs;
  Options o;
  o.IDGenerator = [](const http::ServerRequest&) { return Result<std::string>("same"); };
  Start(std::move(o));
  WsTestClient first = Connect();
  // Without this wait the second connection could register "same" first, and the test would then
  // watch the wrong client being dropped.
  ASSERT_TRUE(Eventually([&] { return server_->IsConnected("same"); }));
  WsTestClient second = Connect();  // gets its 101, then is dropped
  EXPECT_TRUE(second.ExpectEof().ok());
  EXPECT_NE(logs.text().find("ID of Client[same] is exist already\n"), std::string::npos);
  EXPECT_EQ(Call(first, R"({"method":"a.b","id":1})"),
            R"J({"protocol":"","result":"a.b()","id":1})J");
  std::lock_guard lock(events_.mu);
  EXPECT_EQ(events_.connected.size(), 1u);
}

TEST_F(GatewayTest, ListenerThatDisconnectsKeepsTheClientDown) {
  Start();
  // Added beside the listener from Start, which still runs and records the disconnect. The client
  // is taken down from within its own connection event.
  server_->OnConnection([this](const std::shared_ptr<server::Client>& c) {
    EXPECT_TRUE(server_->Disconnect(c->ID()).ok());
  });
  WsTestClient c = Connect();
  EXPECT_TRUE(c.ExpectEof().ok());
  ASSERT_TRUE(Eventually([&] { return events_.disconnects() == 1; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(events_.disconnects(), 1u);
}

// The upgraded request is kept for the client's whole life: a disconnect listener still sees it.
TEST_F(GatewayTest, ListenersSeeTheUpgradedRequestToTheEnd) {
  Start();
  std::string target, upgrade, peer;
  server_->OnConnection([&](const std::shared_ptr<server::Client>& c) {
    c->OnDisconnect([&](const std::shared_ptr<server::Client>& gone) {
      http::RequestPtr request = gone->HTTPRequest();
      // All three strings are written under one lock, so when the wait below finds target set, the
      // other two are set as well.
      std::lock_guard lock(events_.mu);
      target = std::string(request->message.target());
      upgrade = std::string(request->message["Upgrade"]);
      peer = request->remote.address().to_string();
    });
  });
  WsTestClient c = Connect();
  EXPECT_EQ(Call(c, R"({"method":"a.b","id":1})"), R"J({"protocol":"","result":"a.b()","id":1})J");
  c.Close();
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(events_.mu);
    return !target.empty();
  }));
  std::lock_guard lock(events_.mu);
  EXPECT_EQ(target, "/rpc");
  EXPECT_EQ(upgrade, "websocket");
  EXPECT_EQ(peer, "127.0.0.1");
}

TEST_F(GatewayTest, BackendDownGivesUnavailableAndRecovers) {
  Start();
  WsTestClient c = Connect();
  EXPECT_EQ(Call(c, R"({"method":"a.b","id":1})"), R"J({"protocol":"","result":"a.b()","id":1})J");
  backend->Stop();
  const std::string unavailable =
      R"({"protocol":"","error":{"code":-32000,"message":"rpc error: code = Unavailable desc = grpc: the connection is unavailable","data":{"code":14,"message":"grpc: the connection is unavailable"}},"id":2})";
  std::string got;
  // Calls are repeated because the first ones after the stop may fail with another text. The id
  // stays 2 so that each try compares with the same string, and got keeps the last answer for the
  // failure message.
  ASSERT_TRUE(Eventually(
      [&] {
        got = Call(c, R"({"method":"a.b","id":2})");
        return got == unavailable;
      },
      10s))
      << got;
  backend->Start();
  // The limit is much longer than for the outage because a gRPC channel waits longer after each
  // failed connection attempt. The same client connection is used throughout, so it has to survive
  // the backend's absence.
  ASSERT_TRUE(Eventually(
      [&] {
        got = Call(c, R"({"method":"a.b","id":3})");
        return got == R"J({"protocol":"","result":"a.b()","id":3})J";
      },
      60s))
      << got;
}

TEST_F(GatewayTest, ManyConcurrentClientsAnsweredInOrder) {
  Start();
  constexpr int kClients = 64, kRequests = 25;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kClients; ++t) {
    threads.emplace_back([&, t] {
      WsTestClient c;
      // Failures are counted instead of asserted, so one client that cannot connect adds one to
      // wrong and the other threads carry on.
      if (!c.Connect("127.0.0.1", listener_->Port()).ok() || !c.Handshake("/rpc").ok()) {
        ++wrong;
        return;
      }
      // Pipelined: everything is sent first; answers must come back one per request, in order.
      for (int i = 0; i < kRequests; ++i) {
        std::string req = R"({"method":"c.m","params":[")" + std::to_string(t) + R"("],"id":)" +
                          std::to_string(i) + "}";
        if (!c.SendText(req).ok()) ++wrong;
      }
      for (int i = 0; i < kRequests; ++i) {
        auto reply = c.ReadMessage(10s);
        // The expected text holds both the client's number and the request's, so an answer sent to
        // the wrong client or out of order is caught. Client 3's request 7 must give "c.m(3)" with
        // id 7.
        std::string want = "{\"protocol\":\"\",\"result\":\"c.m(" + std::to_string(t) +
                           ")\",\"id\":" + std::to_string(i) + "}";
        if (!reply.ok() || reply->payload != want) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace morvalen

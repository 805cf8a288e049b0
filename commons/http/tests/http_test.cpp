/*
 * Tests the HTTP server over real loopback sockets, and the address, path and request-keeping
 * helpers directly. The fixture runs a Listener on a thread of its own, and the tests write raw
 * request bytes to it and search the raw answers, so they check what is on the wire. The drain
 * tests depend on timing: they bring connections into a known state, idle, answering or half
 * received, before they call drain(), then read each socket until it closes. Stop and join come in
 * TearDown, which also checks that Serve ended without an error.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/parser.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "commons/http/http.h"
#include "commons/http/kept_request.h"
#include "commons/http/listener.h"

namespace morvalen::http {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

class ListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    table_.Handle("/hello", [](Exchange& ex) -> Task<void> {
      ex.response().body() = "hi " + std::string(ex.request().message.target());
      co_return;
    });
    // Answers after 300 ms, so that a drain can begin while the answer is in progress.
    table_.Handle("/slow", [this](Exchange& ex) -> Task<void> {
      // Set on an I/O thread and polled by the test's thread, hence atomic. Once it is true the
      // connection is surely marked busy.
      slow_started_ = true;
      asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(300));
      co_await timer.async_wait(asio::use_awaitable);
      ex.response().body() = "slow";
    });
    // With two I/O threads, connections land in both sets, and a drain has to gather the reports
    // of both.
    listener_ = std::make_unique<Listener>(table_, 2);
    // Port 0 lets the system choose a free port, which Port() then gives. Since the socket listens
    // before the thread starts, a client can connect even if Serve has not begun running.
    ASSERT_TRUE(listener_->Listen("127.0.0.1:0").ok());
    thread_ = std::thread([this] { serve_error_ = listener_->Serve(); });
  }
  void TearDown() override {
    // The join has to come before serve_error_ is read, as the serving thread writes it.
    listener_->Stop();
    thread_.join();
    EXPECT_TRUE(serve_error_.ok()) << serve_error_.Text();
  }

  // Returns once the system has completed the connection, which may be before the accept loop has
  // taken it.
  tcp::socket connect() {
    tcp::socket socket(io_);
    socket.connect({asio::ip::make_address("127.0.0.1"), listener_->Port()});
    return socket;
  }

  // Sends raw bytes and reads until the peer closes or `responses` answers have arrived.
  std::string exchange(const std::string& raw, int responses) {
    tcp::socket socket = connect();
    asio::write(socket, asio::buffer(raw));
    std::string out;
    boost::system::error_code ec;
    char buf[4096];
    while (countResponses(out) < responses) {
      size_t n = socket.read_some(asio::buffer(buf), ec);
      if (ec) break;
      out.append(buf, n);
    }
    return out;
  }

  // Counts the places where "HTTP/1." occurs. A lone "HTTP/1.1 200 OK" with no blank line after it
  // counts as 0, so exchange goes on reading.
  static int countResponses(const std::string& s) {
    int n = 0;
    for (size_t pos = 0; (pos = s.find("HTTP/1.", pos)) != std::string::npos; ++pos) ++n;
    // A response is complete once its body (Content-Length) has arrived; bodies here are short.
    if (n > 0 && s.rfind("\r\n\r\n") == std::string::npos) return n - 1;
    return n;
  }

  // Reads until the peer closes (or 5 s pass: the test then fails on what it got).
  static std::string readToEnd(tcp::socket& socket) {
    std::string out;
    char buf[4096];
    boost::system::error_code ec;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // A blocking read could wait past the deadline, so the socket is polled every 5 ms instead. It
    // stays non-blocking afterwards.
    socket.non_blocking(true);
    while (std::chrono::steady_clock::now() < until) {
      size_t n = socket.read_some(asio::buffer(buf), ec);
      if (ec == asio::error::would_block) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      // Any other error counts as closed, a reset as well as an orderly end. Text without the
      // "<closed>" mark means that the time ran out.
      if (ec) return out + "<closed>";
      out.append(buf, n);
    }
    return out;
  }

  // Drains the listener; the future is ready once its connections are all closed.
  std::future<void> drain() {
    // std::function needs a callable it can copy and a promise can only be moved, so the promise
    // is shared. This also keeps it alive until the callback runs on an I/O thread.
    auto closed = std::make_shared<std::promise<void>>();
    listener_->Drain([closed] { closed->set_value(); });
    return closed->get_future();
  }

  std::atomic<bool> slow_started_{false};
  asio::io_context io_;
  HandlerTable table_;
  std::unique_ptr<Listener> listener_;
  std::thread thread_;
  Error serve_error_;
};

TEST_F(ListenerTest, UnknownPathsGet404WithPlainText) {
  std::string out = exchange("GET /nope HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 1);
  EXPECT_NE(out.find("HTTP/1.1 404 Not Found"), std::string::npos) << out;
  EXPECT_NE(out.find("Content-Type: text/plain; charset=utf-8"), std::string::npos);
  EXPECT_NE(out.find("404 page not found\n"), std::string::npos);
}

TEST_F(ListenerTest, PathsMatchExactlyAndAllowQueries) {
  // %6F decodes to "o", so "/hell%6F" matches, and the absolute form loses its scheme and host.
  // Case, a trailing slash, a double slash and ".." are not smoothed over.
  struct Case {
    std::string target;
    bool found;
  } cases[] = {{"/hello", true},           {"/hello?x=1", true},      {"/hell%6F", true},
               {"/hello/", false},         {"/HELLO", false},         {"//hello", false},
               {"/hello/../hello", false}, {"http://h/hello?q", true}};
  for (const auto& c : cases) {
    std::string out =
        exchange("GET " + c.target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 1);
    EXPECT_EQ(out.find("200 OK") != std::string::npos, c.found) << c.target << "\n" << out;
  }
}

TEST_F(ListenerTest, KeepAliveAndPipelining) {
  // All three requests go out in one write. The first two do not ask to close, so the connection
  // has to survive a 404 as well as a 200 to reach the third, which its query tells apart.
  std::string two = "GET /hello HTTP/1.1\r\nHost: x\r\n\r\nGET /nope HTTP/1.1\r\nHost: x\r\n\r\n";
  std::string out =
      exchange(two + "GET /hello?last HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 3);
  EXPECT_NE(out.find("hi /hello"), std::string::npos) << out;
  EXPECT_NE(out.find("404 page not found"), std::string::npos);
  EXPECT_NE(out.find("hi /hello?last"), std::string::npos);
}

TEST_F(ListenerTest, HeadAnswersCarryNoBody) {
  std::string out = exchange(
      "HEAD /hello HTTP/1.1\r\nHost: x\r\n\r\nGET /hello HTTP/1.1\r\nHost: x\r\nConnection: "
      "close\r\n\r\n",
      2);
  // 9 is the length of "hi /hello", the body a GET would have received.
  EXPECT_NE(out.find("Content-Length: 9\r\n"), std::string::npos) << out;
  // The GET's answer follows the HEAD's header directly.
  EXPECT_NE(out.find("\r\n\r\nHTTP/1.1 200 OK"), std::string::npos) << out;
  // The first and the last occurrence are the same one, so the body came once, with the GET.
  EXPECT_EQ(out.find("hi /hello"), out.rfind("hi /hello")) << out;
}

TEST_F(ListenerTest, Http10IsServedAndClosedUnlessKeptAlive) {
  std::string out = exchange("GET /hello HTTP/1.0\r\n\r\n", 1);
  EXPECT_EQ(out.rfind("HTTP/1.0 200 OK", 0), 0u) << out;
  // HTTP/1.0 closes after an answer by default. The second request is answered only because the
  // first asked for keep-alive.
  std::string kept = exchange(
      "GET /hello HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGET /hello?2 HTTP/1.0\r\n\r\n", 2);
  EXPECT_NE(kept.find("hi /hello?2"), std::string::npos) << kept;
}

TEST_F(ListenerTest, BadRequestsGetAnAnswerNotACrash) {
  EXPECT_NE(exchange("NOT HTTP AT ALL\r\n\r\n", 1).find("400 Bad Request"), std::string::npos);
  // 70000 bytes in one field exceed the header limit of 64 * 1024 = 65536.
  std::string huge =
      "GET /hello HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n";
  EXPECT_NE(exchange(huge, 1).find("431"), std::string::npos);
  // The listener still serves afterwards.
  EXPECT_NE(exchange("GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 1).find("200"),
            std::string::npos);
}

TEST_F(ListenerTest, ADrainClosesIdleConnectionsAtOnce) {
  std::vector<tcp::socket> idle;
  for (int i = 0; i < 3; ++i) {
    idle.push_back(connect());
    asio::write(idle.back(), asio::buffer(std::string("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n")));
  }
  // One of them has never sent a request.
  idle.push_back(connect());
  // Reading each answer first makes sure that these connections are no longer receiving a request
  // when the drain begins. It also takes the answer off the socket, so that "<closed>" is all that
  // is left to read.
  for (int i = 0; i < 3; ++i) {
    asio::streambuf answer;
    asio::read_until(idle[i], answer, "hi /hello");
  }
  std::future<void> closed = drain();
  for (auto& socket : idle) EXPECT_EQ(readToEnd(socket), "<closed>");
  EXPECT_EQ(closed.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  // No more connections are taken.
  tcp::socket late(io_);
  boost::system::error_code ec;
  late.connect({asio::ip::make_address("127.0.0.1"), listener_->Port()}, ec);
  EXPECT_TRUE(ec) << "connected after the drain began";
}

TEST_F(ListenerTest, ADrainLetsTheAnswerInProgressFinishWithConnectionClose) {
  tcp::socket busy = connect();
  // The second request is sent along with the first, so it waits unread by any handler while /slow
  // is answered.
  asio::write(busy, asio::buffer(std::string("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"
                                             "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n")));
  while (!slow_started_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::future<void> closed = drain();
  // /slow takes 300 ms, so 100 ms into the drain its answer is still due and allClosed must not
  // have run.
  EXPECT_EQ(closed.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  // The answer in progress comes whole and says it is the last; the pipelined request after it
  // is not taken up.
  const std::string out = readToEnd(busy);
  EXPECT_EQ(out.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << out;
  EXPECT_NE(out.find("Connection: close\r\n"), std::string::npos) << out;
  // Nothing may stand between the body and the close, which rules out an answer to the second
  // request.
  EXPECT_TRUE(out.ends_with("\r\n\r\nslow<closed>")) << out;
  EXPECT_EQ(countResponses(out), 1) << out;
  EXPECT_EQ(closed.wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

TEST_F(ListenerTest, ADrainAnswersARequestOnItsWay) {
  tcp::socket arriving = connect();
  // The blank line that ends the header is held back, so the server has bytes of a request but
  // cannot answer yet.
  asio::write(arriving, asio::buffer(std::string("GET /hello HTTP/1.1\r\nHost: x\r\n")));
  // Two places a request on its way can be: read into the connection's buffer, or not yet.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  tcp::socket unread = connect();
  asio::write(unread, asio::buffer(std::string("GET /hello?2 HTTP/1.1\r\n")));
  // Accepted by now: a drain refuses what is still in the listen queue.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::future<void> closed = drain();
  // Gives the drain time to run on both I/O threads while the two requests are still incomplete.
  // Were the rest sent at once, they might be answered before the drain looked at them.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  asio::write(arriving, asio::buffer(std::string("\r\n")));
  asio::write(unread, asio::buffer(std::string("Host: x\r\n\r\n")));
  for (auto* socket : {&arriving, &unread}) {
    SCOPED_TRACE(socket == &arriving ? "read before the drain" : "read after it");
    const std::string out = readToEnd(*socket);
    EXPECT_EQ(out.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << out;
    EXPECT_NE(out.find("Connection: close\r\n"), std::string::npos) << out;
    EXPECT_TRUE(out.ends_with("<closed>")) << out;
  }
  EXPECT_EQ(closed.wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

// Empty sets report from within Drain itself, so the future becomes ready with no connection ever
// closing.
TEST_F(ListenerTest, ADrainWithNoConnectionEndsAtOnce) {
  EXPECT_EQ(drain().wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

TEST(ListenTest, UnusableAddressesFail) {
  HandlerTable table;
  // In turn: no port, a port above 65535, a host that is no valid address and fails its lookup
  // too, and a port that is not a number.
  for (const char* addr : {"127.0.0.1", "127.0.0.1:99999", "256.1.1.1:80", "127.0.0.1:x"}) {
    Listener listener(table, 1);
    EXPECT_FALSE(listener.Listen(addr).ok()) << addr;
  }
  Listener first(table, 1);
  ASSERT_TRUE(first.Listen("127.0.0.1:0").ok());
  Listener second(table, 1);
  // Both listeners set reuse_address, yet a port with a live listening socket still cannot be
  // bound again. Serve is not needed for this, as Listen already binds.
  Error err = second.Listen("127.0.0.1:" + std::to_string(first.Port()));
  EXPECT_FALSE(err.ok());
  EXPECT_NE(err.Text().find("in use"), std::string::npos) << err.Text();
}

TEST(LocalPeerTest, OnlyLoopbackAddressesCount) {
  struct Case {
    const char* address;
    bool local;
  } cases[] = {{"127.0.0.1", true},  {"::1", true},       {"::ffff:127.0.0.1", true},
               {"127.0.0.2", false}, {"10.0.0.1", false}, {"::ffff:10.0.0.1", false},
               {"fe80::1", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(IsLocalPeer(asio::ip::make_address(c.address)), c.local) << c.address;
  }
}

TEST(RequestPathTest, DecodesAndStripsQuery) {
  // The query is cut off and %70 becomes "p". A malformed escape such as %zz leaves the path as it
  // was, and an absolute URL without a path gives "/".
  EXPECT_EQ(RequestPath("/rpc?a=b"), "/rpc");
  EXPECT_EQ(RequestPath("/r%70c"), "/rpc");
  EXPECT_EQ(RequestPath("/r%zzc"), "/r%zzc");
  EXPECT_EQ(RequestPath("ws://host:1/rpc?x"), "/rpc");
  EXPECT_EQ(RequestPath("http://host"), "/");
}

// Parses `raw` as the HTTP server does.
ServerRequest ParsedRequest(const std::string& raw) {
  boost::beast::http::request_parser<boost::beast::http::string_body> parser;
  parser.header_limit(64 * 1024);
  // Without eager, put would stop after the header; with it, one call takes in the body as well,
  // so is_done can be checked right away.
  parser.eager(true);
  boost::system::error_code ec;
  size_t used = parser.put(asio::buffer(raw), ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_TRUE(parser.is_done()) << used << " of " << raw.size();
  // The two peers differ in address and port, so a mix-up of remote and local in KeptRequest would
  // show.
  return {parser.release(),
          {asio::ip::make_address("127.0.0.2"), 40000},
          {asio::ip::make_address("127.0.0.1"), 8080}};
}

TEST(KeptRequestTest, ExpandsToTheRequestItKept) {
  // Longer than Beast's default header limit of 8 KiB, so Expand can parse this header again only
  // because it raises the limit.
  const std::string cookie(20000, 'c');
  // The cases cover a repeated name in two spellings, an empty value, an escaped target, HTTP/1.0
  // and a chunked body. The last is kept decoded as "abcde" while its header still says chunked,
  // so it could not go through a parser again.
  const std::string cases[] = {
      "GET /rpc?x=1 HTTP/1.1\r\nHost: h:1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
      "X-Twice: one\r\nx-twice: two\r\nEmpty:\r\n\r\n",
      "POST /a%20b HTTP/1.0\r\nContent-Length: 5\r\n\r\nhello",
      "PUT / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
      "GET /rpc HTTP/1.1\r\nCookie: " + cookie + "\r\n\r\n",
  };
  for (const std::string& raw : cases) {
    SCOPED_TRACE(raw.substr(0, 40));
    const ServerRequest original = ParsedRequest(raw);
    // The KeptRequest is a temporary that is gone after this statement, so the expanded request
    // must own all its text.
    RequestPtr again = KeptRequest(original).Expand();
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->message.method_string(), original.message.method_string());
    EXPECT_EQ(again->message.target(), original.message.target());
    EXPECT_EQ(again->message.version(), original.message.version());
    EXPECT_EQ(again->message.body(), original.message.body());
    // Comparing lists of pairs checks the order and the spelling of the names too, which a lookup
    // by name would miss.
    std::vector<std::pair<std::string, std::string>> want, got;
    for (const auto& f : original.message) want.emplace_back(f.name_string(), f.value());
    for (const auto& f : again->message) got.emplace_back(f.name_string(), f.value());
    EXPECT_EQ(got, want);
    EXPECT_EQ(again->remote, original.remote);
    EXPECT_EQ(again->local, original.local);
  }
}

}  // namespace
}  // namespace morvalen::http

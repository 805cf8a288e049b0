/*
 * Drives a server-side websocket connection over a real loopback TCP socket and checks what each
 * end sees. The connection runs on one io_context thread, while the test thread plays the peer
 * with blocking client calls and starts reads and writes whose results come back through futures.
 * A fixture test calls Open before it touches either end, and a test that loops over cases closes
 * both ends and calls Open again on the same acceptor. Reads go through one of two paths, parked
 * or awaited, and the parameterized tests run their whole body once for each. Small socket buffers
 * and short sleeps bring about the stuck writes and idle waits that some tests are about.
 */
#include "websocket/connection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "websocket/read_buffer.h"
#include "websocket/tests/support/ws_test_client.h"

namespace morvalen::websocket {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using ws_test::Frame;
using ws_test::WsTestClient;

constexpr auto kWait = 10s;  // bound on any single wait; tests finish far sooner

// What one read gave, owning its bytes so that it can be checked on the test thread after the
// connection has moved on. On failure `error` is set, `type` stays 0 and `data` stays empty.
struct Read {
  Error error;
  int type = 0;
  std::string data;
};

// A read that gave `data`, or, where `close_code` is not 0, that ended with that close.
void ExpectMessageOrClose(const Read& r, const std::string& data, int close_code) {
  // A failed ASSERT here leaves only this helper; the calling test goes on to its own closing
  // steps.
  if (close_code == 0) {
    ASSERT_TRUE(r.error.ok()) << r.error.Text();
    EXPECT_EQ(r.data, data);
  } else {
    EXPECT_TRUE(r.error.IsClose());
    EXPECT_EQ(r.error.CloseCode(), close_code);
  }
}

// Both endings are accepted because TCP may report either one: a socket closed while it still has
// unread received bytes is commonly reset instead of ending with an orderly EOF.
bool IsEofOrReset(const Error& e) {
  return e.Text() == "ws_test_client: EOF" || e.Text() == "ws_test_client: connection reset";
}

// Deterministic payload of lower-case letters in which a lost, repeated or shifted chunk shows.
// Steps of 7 run through all 26 letters before repeating, and the `i / 251` term moves the
// sequence on by one more every 251 bytes, so it doesn't simply repeat every 26. Byte 250 is 1750
// % 26 = 8, 'i'; byte 251 is (1757 + 1) % 26 = 16, 'q', where the plain step would give 'p'.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

// The two ways of reading a connection: parked between messages in WaitReadable, as the
// gateway's read loop reads, or awaited in NextReader.
enum class ReadMode { kParked, kAwaited };

// The name becomes the suffix of a test's name, so it has to be made of characters gtest accepts
// there: letters, digits and underscores.
const char* NameOf(ReadMode mode) { return mode == ReadMode::kParked ? "Parked" : "Awaited"; }
// gtest finds this overload by argument-dependent lookup and uses it to print the parameter, so it
// must stay in the namespace of ReadMode.
void PrintTo(ReadMode mode, std::ostream* out) { *out << NameOf(mode); }

// Small values for both socket buffers leave little room between the two ends, so that a server
// write soon waits for the client to read.
struct OpenOptions {
  int64_t read_buffer = 4096;
  int client_receive_buffer = 0;
  // Applied to the accepted socket only when above 0; at 0 the option is left alone.
  int server_send_buffer = 0;
};

// A server-side connection on 127.0.0.1 (no HTTP: the frames start at once) driven from an
// io_context thread, and a raw client on the test thread.
class WebsocketConnectionTest : public ::testing::Test {
 protected:
  // Port 0 lets the system pick a free port, which Open then asks the acceptor for, so test runs
  // side by side don't collide. Listening starts before any client connects.
  void SetUp() override {
    acceptor_.open(tcp::v4());
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    // The promise is set once run() returns, which gives TearDown something it can wait on with a
    // time limit; std::thread::join has none.
    io_thread_ = std::thread([this] {
      ioc_.run();
      io_done_.set_value();
    });
  }

  // Order matters here: both ends close first so that pending operations fail, then the context is
  // let go, and only then is the thread joined. `conn_` is null when the test never opened a
  // connection in this process. Looping tests have already closed theirs, so this is a second
  // Close on the same connection and it must report success too.
  void TearDown() override {
    if (conn_) {
      EXPECT_TRUE(conn_->Close().ok());
    }
    client_.Close();
    // Let the posted close and the reads and writes it fails run out, then stop for sure.
    auto drained = asio::post(ioc_, asio::use_future);
    drained.wait_for(kWait);
    // Without the guard run() returns as soon as no work is left, so this has to come after the
    // close has been given its chance to run.
    guard_.reset();
    auto done = io_done_.get_future();
    // An operation that never completes would keep run() going and the join below would hang;
    // stop() makes run() return with such work unfinished.
    if (done.wait_for(2s) != std::future_status::ready) ioc_.stop();
    io_thread_.join();
  }

  // Connects first and accepts second, both on the test thread. That can't deadlock, because the
  // kernel completes the handshake for a listening socket before accept is called. Each call makes
  // one client connection and accepts one, so the two ends belong together. A failed ASSERT
  // returns from this function only, and `conn_` then keeps its former value.
  void Open(OpenOptions setup = {}) {
    ws_test::ConnectOptions options;
    options.receive_buffer = setup.client_receive_buffer;
    ASSERT_TRUE(client_.Connect("127.0.0.1", acceptor_.local_endpoint().port(), options).ok());
    tcp::socket socket(ioc_);
    acceptor_.accept(socket);
    if (setup.server_send_buffer > 0) {
      // Set before the connection takes the socket over, so the small buffer is in force for its
      // first write.
      socket.set_option(asio::socket_base::send_buffer_size(setup.server_send_buffer));
    }
    conn_ = NewConnection(std::move(socket), setup.read_buffer, 4096);
  }

  template <class F>
  auto Spawn(F f) {
    // co_spawn keeps the moved callable alive until the coroutine ends, so a coroutine lambda may
    // go on using its captures after a suspension. An exception it throws comes out of the
    // future's get().
    return asio::co_spawn(ioc_, std::move(f), asio::use_future);
  }

  template <class T>
  T Get(std::future<T>& future) {
    // On a timeout the test is marked failed and the connection closed, which makes the pending
    // operation fail, so that the get() below returns instead of blocking for good. get() also
    // uses the future up: one Get for each operation started.
    if (future.wait_for(kWait) != std::future_status::ready) {
      ADD_FAILURE() << "operation did not finish";
      EXPECT_TRUE(conn_->Close().ok());
    }
    return future.get();
  }

  // A read in the fixture's read mode.
  std::future<Read> StartRead() {
    // This caller has no use for the number of parks, so the counter is a throwaway.
    if (read_mode() == ReadMode::kParked) {
      return StartParkedRead(std::make_shared<std::atomic<int>>(0));
    }
    // The coroutine holds its own reference to the connection, so it doesn't depend on what the
    // fixture's `conn_` points to later.
    return Spawn([c = conn_]() -> Task<Read> {
      Result<NextMessage> next = co_await c->NextReader();
      // The message is copied into the Read before the coroutine ends, while its bytes are still
      // valid.
      co_return next.ok() ? Outcome(Error{}, &*next) : Outcome(next.error(), nullptr);
    });
  }

  Read ReadNext() {
    auto f = StartRead();
    return Get(f);
  }

  // Reads the way the gateway's read loop does: NextReaderUntilIdle, and where that finds nothing
  // to read, a park in WaitReadable, counted in `parks`, then the read again.
  std::future<Read> StartParkedRead(std::shared_ptr<std::atomic<int>> parks) {
    // The promise is shared because the read may pass through several coroutines and wait
    // callbacks before one of them fulfils it, and a std::promise can't be copied.
    auto done = std::make_shared<std::promise<Read>>();
    auto future = done->get_future();
    // Posted so that the connection is first touched on the io thread, not on the test thread that
    // calls this.
    asio::post(ioc_, [c = conn_, done, parks] { ParkedRead(c, done, parks); });
    return future;
  }

  // A loop made of callbacks instead of a suspended coroutine. When there is nothing to read, the
  // coroutine registers a callback and ends; the callback starts a new one, which reads again. A
  // message that arrives on an idle connection thus takes two coroutines and one park: the first
  // gets an empty optional, the second the message.
  static void ParkedRead(std::shared_ptr<Connection> c, std::shared_ptr<std::promise<Read>> done,
                         std::shared_ptr<std::atomic<int>> parks) {
    asio::co_spawn(
        c->UnderlyingConn().get_executor(),
        [c, done, parks]() -> Task<void> {
          // Three outcomes: an error, a message, or success with an empty optional, which means
          // nothing is left to read for now. The promise is fulfilled in the first two and left
          // open in the third.
          Result<std::optional<NextMessage>> next = co_await c->NextReaderUntilIdle();
          if (!next.ok()) {
            done->set_value(Outcome(next.error(), nullptr));
          } else if (*next) {
            done->set_value(Outcome(Error{}, &**next));
          } else {
            // Counted before the wait is set up, so a test that sees the count rise knows that
            // this read found nothing and is on its way into the wait.
            ++*parks;
            // Allowed only when no unread bytes are buffered, which the empty optional has just
            // told. The callback carries no result: if a close or a deadline ended the wait, the
            // read it starts is what reports the error.
            c->WaitReadable([c, done, parks] { ParkedRead(c, done, parks); });
          }
        },
        [](std::exception_ptr exception) {
          if (exception) std::rethrow_exception(exception);  // fails the test loudly
        });
  }

  // `message` is null on failure. The bytes are copied because they belong to the connection,
  // which gives its buffer back once the next read waits.
  static Read Outcome(Error error, const NextMessage* message) {
    Read out;
    out.error = std::move(error);
    if (message) {
      out.type = message->type;
      out.data = std::string(message->reader.data);
    }
    return out;
  }

  // How StartRead reads: parked, the gateway's way, unless a test runs in both modes.
  virtual ReadMode read_mode() const { return ReadMode::kParked; }

  // The payload is moved into the coroutine's captures, so it outlives this call however long the
  // write is stuck.
  std::future<Error> StartWrite(int type, std::string payload) {
    return Spawn([c = conn_, type, payload = std::move(payload)]() -> Task<Error> {
      co_return co_await c->WriteMessage(type, payload);
    });
  }

  Error Write(int type, std::string payload) {
    auto f = StartWrite(type, std::move(payload));
    return Get(f);
  }

  // A default TimePoint means no deadline, not one that passed long ago.
  Error Control(int type, std::string payload, TimePoint deadline) {
    auto f = Spawn([c = conn_, type, payload = std::move(payload), deadline]() -> Task<Error> {
      co_return co_await c->WriteControl(type, payload, deadline);
    });
    return Get(f);
  }

  // Runs `f` on the io thread and waits for it.
  template <class F>
  void OnIo(F f) {
    // State of the connection that its reads also use is looked at here, on the thread that runs
    // them. Waiting for the future also makes what `f` wrote visible to the test thread.
    asio::post(ioc_, asio::use_future(std::move(f))).wait_for(kWait);
  }

  // Declared first and so destroyed last: the thread, the acceptor and the connection below all
  // use it.
  asio::io_context ioc_;
  // Keeps run() from returning while nothing is pending, for instance between SetUp and the first
  // spawned coroutine.
  asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(ioc_);
  std::promise<void> io_done_;
  std::thread io_thread_;
  tcp::acceptor acceptor_{ioc_};
  WsTestClient client_;
  // Shared because the spawned coroutines and the closing threads hold references of their own.
  std::shared_ptr<Connection> conn_;
};

// The tests of reading run in both read modes: what one reads, the other reads too.
class WebsocketReadTest : public WebsocketConnectionTest,
                          public ::testing::WithParamInterface<ReadMode> {
 protected:
  ReadMode read_mode() const override { return GetParam(); }
};

// Registers each TEST_P of the suite twice, with the suffix Parked or Awaited, so a failure names
// the read path it happened on.
INSTANTIATE_TEST_SUITE_P(ReadModes, WebsocketReadTest,
                         ::testing::Values(ReadMode::kParked, ReadMode::kAwaited),
                         [](const ::testing::TestParamInfo<ReadMode>& info) {
                           return std::string(NameOf(info.param));
                         });

// ---- Reading data messages -----------------------------------------------------------------

TEST_P(WebsocketReadTest, ReadsMessagesOfEverySize) {
  // The same messages with a large and a small read buffer, so that sizes which fit one have to be
  // put together with the other.
  for (int64_t read_buffer : {4096, 256}) {
    Open({.read_buffer = read_buffer});
    // The sizes sit on the edges of the frame format and the buffer: 125 is the last length held
    // in the first length byte, 126 the first to need the 16-bit field, 65535 its last and 65536
    // the first in the 64-bit field. 4096 and 4097 lie on either side of the larger buffer, and 0
    // is a message with no payload at all.
    for (size_t size : {0, 1, 125, 126, 255, 4000, 4096, 4097, 65535, 65536, 300000}) {
      // Odd sizes go as text and even ones as binary, so 125 is text and 126 binary, and
      // neighbouring messages mostly differ in type.
      const int type = size % 2 ? TextMessage : BinaryMessage;
      Frame f = type == TextMessage ? ws_test::TextFrame(Pattern(size))
                                    : ws_test::BinaryFrame(Pattern(size));
      ASSERT_TRUE(client_.SendFrame(f).ok());
      Read r = ReadNext();
      ASSERT_TRUE(r.error.ok()) << size << ": " << r.error.Text();
      EXPECT_EQ(r.type, type);
      EXPECT_EQ(r.data.size(), size);
      EXPECT_TRUE(r.data == Pattern(size)) << "buffer " << read_buffer << " size " << size;
    }
    EXPECT_TRUE(conn_->Close().ok());
    client_.Close();
  }
}

TEST_P(WebsocketReadTest, ReadsBackToBackMessagesFromOneWrite) {
  Open({.read_buffer = 256});
  std::string burst;
  // Payloads of 0, 37, 74 and so on up to 703 bytes, 7030 in all, so frame ends fall at uneven
  // places in the buffer. From the eighth message on (7 * 37 = 259) a payload alone is longer than
  // 256. Bytes read past the end of one message must be kept for the next.
  for (int i = 0; i < 20; ++i) burst += ws_test::EncodeFrame(ws_test::TextFrame(Pattern(i * 37)));
  ASSERT_TRUE(client_.SendRaw(burst).ok());
  for (int i = 0; i < 20; ++i) {
    Read r = ReadNext();
    ASSERT_TRUE(r.error.ok()) << r.error.Text();
    EXPECT_EQ(r.data, Pattern(i * 37));
  }
}

TEST_P(WebsocketReadTest, ReadsFramesSplitAcrossWrites) {
  Open();
  // Even the header and the mask come apart here, so the reader can't count on having a whole
  // header after one read.
  ASSERT_TRUE(
      client_.SendFrameInPieces(ws_test::TextFrame("split into single bytes"), 1, 1ms).ok());
  Read r = ReadNext();
  ASSERT_TRUE(r.error.ok()) << r.error.Text();
  EXPECT_EQ(r.data, "split into single bytes");
  // The ping is split too, and its payload must be collected before it can be answered. The read
  // of the binary message that follows is what gets it processed; the pong then waits at the
  // client.
  ASSERT_TRUE(client_.SendFrameInPieces(ws_test::PingFrame("pp"), 3, 1ms).ok());
  ASSERT_TRUE(client_.SendFrameInPieces(ws_test::BinaryFrame(Pattern(10000)), 999, 1ms).ok());
  r = ReadNext();
  ASSERT_TRUE(r.error.ok()) << r.error.Text();
  EXPECT_EQ(r.data, Pattern(10000));
  Result<Frame> pong = client_.ReadFrame();
  ASSERT_TRUE(pong.ok());
  // Opcode 10 is a pong.
  EXPECT_EQ(pong->opcode, 10);
  EXPECT_EQ(pong->payload, "pp");
}

TEST_P(WebsocketReadTest, TextIsNotCheckedForUtf8) {
  Open();
  // Three kinds of bad UTF-8: bytes that occur nowhere in it (ff, fe), a lead byte without its
  // continuation (c3 before a space), and an encoded surrogate (ed a0 80). They come through
  // unchanged as a text message, so a caller that needs valid UTF-8 has to check for itself.
  const std::string invalid = "\xff\xfe not \xc3 utf-8 \xed\xa0\x80";
  ASSERT_TRUE(client_.SendText(invalid).ok());
  Read r = ReadNext();
  ASSERT_TRUE(r.error.ok()) << r.error.Text();
  EXPECT_EQ(r.type, TextMessage);
  EXPECT_EQ(r.data, invalid);
}

TEST_P(WebsocketReadTest, FragmentedMessageWithInterleavedControlFrames) {
  for (int64_t read_buffer : {4096, 256}) {
    Open({.read_buffer = read_buffer});
    std::vector<std::string> pongs;
    std::mutex mu;
    // The handler runs on the io thread while the test thread looks at the list later, hence the
    // mutex.
    conn_->SetPongHandler([&](std::string_view p) {
      std::lock_guard lock(mu);
      pongs.emplace_back(p);
      return Error{};
    });
    const std::string big = Pattern(1000);
    // The frames form one text message: "Hel", "lo ", 1000 bytes, an empty fragment and "world".
    // Only the last has the final bit, so the empty fragment must not end the message. The control
    // frames in between are dealt with on the way, without adding to the message or breaking it
    // off.
    ASSERT_TRUE(client_.SendFrame(ws_test::TextFrame("Hel", false)).ok());
    ASSERT_TRUE(client_.SendFrame(ws_test::PingFrame("p1")).ok());
    ASSERT_TRUE(client_.SendFrame(ws_test::ContinuationFrame("lo ", false)).ok());
    ASSERT_TRUE(client_.SendFrame(ws_test::PongFrame("q1")).ok());
    ASSERT_TRUE(client_.SendFrame(ws_test::ContinuationFrame(big, false)).ok());
    ASSERT_TRUE(client_.SendFrame(ws_test::ContinuationFrame("", false)).ok());
    ASSERT_TRUE(client_.SendFrame(ws_test::PingFrame("p2")).ok());
    ASSERT_TRUE(client_.SendFrame(ws_test::ContinuationFrame("world", true)).ok());
    Read r = ReadNext();
    ASSERT_TRUE(r.error.ok()) << r.error.Text();
    EXPECT_EQ(r.type, TextMessage);
    EXPECT_EQ(r.data, "Hello " + big + "world");
    // Both pings were answered, in the order they came, although the message around them was still
    // incomplete.
    for (const char* expected : {"p1", "p2"}) {
      Result<Frame> pong = client_.ReadFrame();
      ASSERT_TRUE(pong.ok());
      EXPECT_EQ(pong->opcode, 10);
      EXPECT_EQ(pong->payload, expected);
    }
    {
      std::lock_guard lock(mu);
      EXPECT_EQ(pongs, std::vector<std::string>{"q1"});
    }
    // The next message starts afresh.
    ASSERT_TRUE(client_.SendBinary("next").ok());
    // The binary type shows that the type and the bytes of the fragmented message were not carried
    // over.
    r = ReadNext();
    EXPECT_EQ(r.type, BinaryMessage);
    EXPECT_EQ(r.data, "next");
    EXPECT_TRUE(conn_->Close().ok());
    client_.Close();
  }
}

TEST_F(WebsocketConnectionTest, ReadMessageReturnsACopy) {
  Open();
  ASSERT_TRUE(client_.SendBinary("copy me").ok());
  auto f = Spawn([c = conn_]() -> Task<std::pair<int, std::string>> {
    Result<Message> r = co_await c->ReadMessage();
    // A failure is folded into the pair as type 0 with the error's text, so the checks below fail
    // and print the reason.
    if (!r.ok()) co_return std::make_pair(0, r.error().Text());
    co_return std::make_pair(r->type, r->data);
  });
  auto [type, data] = Get(f);
  EXPECT_EQ(type, BinaryMessage);
  EXPECT_EQ(data, "copy me");
}

// ---- Read limit --------------------------------------------------------------------------

TEST_P(WebsocketReadTest, ReadLimit) {
  // The limit counts the payload of the whole message, summed over its fragments, and a message of
  // exactly that size passes: 5 + 0 + 5 meets a limit of 10, 5 + 6 goes over it. 0 and negative
  // values turn the limit off.
  struct Case {
    const char* name;
    int64_t limit;
    std::vector<size_t> fragments;
    bool ok;
  };
  const Case cases[] = {
      {"exactly the limit", 10, {10}, true},
      {"one byte more", 10, {11}, false},
      {"fragments at the limit", 10, {5, 0, 5}, true},
      {"fragments one more", 10, {5, 6}, false},
      {"no limit", 0, {300000}, true},
      {"negative is no limit", -1, {70000}, true},
      {"large limit exactly", 100000, {60000, 40000}, true},
      {"large limit plus one", 100000, {60000, 40001}, false},
  };
  for (const Case& c : cases) {
    Open();
    conn_->SetReadLimit(c.limit);
    std::string whole;
    for (size_t i = 0; i < c.fragments.size(); ++i) {
      const std::string part = Pattern(c.fragments[i]);
      whole += part;
      // Only the last fragment is final; a message of one fragment is first and last at once.
      const bool fin = i + 1 == c.fragments.size();
      Frame f = i == 0 ? ws_test::BinaryFrame(part, fin) : ws_test::ContinuationFrame(part, fin);
      ASSERT_TRUE(client_.SendFrame(f).ok()) << c.name;
    }
    Read r = ReadNext();
    if (c.ok) {
      ASSERT_TRUE(r.error.ok()) << c.name << ": " << r.error.Text();
      EXPECT_EQ(r.data, whole) << c.name;
    } else {
      EXPECT_EQ(r.error.Text(), "websocket: read limit exceeded") << c.name;
      // IsClose is for a close that came from the peer or for the stream's end; this error arose
      // on the server's own side. The peer is told by a close frame of its own, checked below.
      EXPECT_FALSE(r.error.IsClose()) << c.name;
      Result<Frame> close = client_.ReadFrame();
      ASSERT_TRUE(close.ok()) << c.name;
      EXPECT_EQ(close->opcode, 8) << c.name;
      EXPECT_EQ(close->CloseCode(), CloseMessageTooBig) << c.name;
      // Later reads fail at once with the same error.
      EXPECT_EQ(ReadNext().error.Text(), "websocket: read limit exceeded") << c.name;
    }
    EXPECT_TRUE(conn_->Close().ok());
    client_.Close();
  }
}

TEST_P(WebsocketReadTest, ReadLimitIsCheckedOnTheHeaderBeforeThePayload) {
  Open();
  conn_->SetReadLimit(10);
  Frame f = ws_test::BinaryFrame("0123");
  // The header claims a million bytes and four follow. A limit that was checked only as payload
  // arrived would leave the read waiting for the rest until Get gave up.
  f.length = 1'000'000;  // the payload never comes
  ASSERT_TRUE(client_.SendFrame(f).ok());
  Read r = ReadNext();
  EXPECT_EQ(r.error.Text(), "websocket: read limit exceeded");
  Result<Frame> close = client_.ReadFrame();
  ASSERT_TRUE(close.ok());
  EXPECT_EQ(close->CloseCode(), CloseMessageTooBig);
  EXPECT_EQ(close->CloseReason(), "");
}

// ---- Close frames and the end of the stream -----------------------------------------------

TEST_P(WebsocketReadTest, CloseFrameIsEchoedWithItsCodeOnly) {
  // Codes that a peer may send, up to 4999, the top of the range for applications, and with it a
  // reason that has valid two-byte UTF-8 characters.
  const std::pair<int, std::string> cases[] = {
      {1000, "bye"},       {1001, ""},    {1003, "unsupported"},       {1007, "x"},
      {1013, "try later"}, {3000, "app"}, {4999, "\xc3\xa9t\xc3\xa9"},
  };
  for (const auto& [code, reason] : cases) {
    Open();
    ASSERT_TRUE(client_.SendClose(code, reason).ok());
    Read r = ReadNext();
    // To the reader the peer's close is an error that carries the code, with the reason as its
    // text.
    EXPECT_TRUE(r.error.IsClose()) << code;
    EXPECT_EQ(r.error.CloseCode(), code);
    EXPECT_EQ(r.error.Text(), reason);
    Result<Frame> echo = client_.ReadFrame();
    ASSERT_TRUE(echo.ok()) << code;
    EXPECT_EQ(echo->opcode, 8);
    EXPECT_TRUE(echo->fin);
    EXPECT_FALSE(echo->masked);
    // A close payload is a two-byte code followed by the reason, so two bytes mean the code alone.
    EXPECT_EQ(echo->payload.size(), 2u) << "no reason in the answer";
    EXPECT_EQ(echo->CloseCode(), code);
    // Sticky, and nothing more is written after the close frame.
    Read again = ReadNext();
    EXPECT_EQ(again.error.CloseCode(), code);
    EXPECT_EQ(Write(TextMessage, "late").Text(), "websocket: close sent");
    EXPECT_TRUE(conn_->Close().ok());
    client_.Close();
  }
}

TEST_P(WebsocketReadTest, EmptyCloseFrameIsAnsweredEmptyAndGives1005) {
  Open();
  ASSERT_TRUE(client_.SendEmptyClose().ok());
  Read r = ReadNext();
  EXPECT_TRUE(r.error.IsClose());
  // 1005 exists only to report that a close frame had no code; it may not be sent in a frame. That
  // is why the answer is an empty close and not one with this code.
  EXPECT_EQ(r.error.CloseCode(), CloseNoStatusReceived);
  EXPECT_EQ(r.error.Text(), "");
  Result<Frame> echo = client_.ReadFrame();
  ASSERT_TRUE(echo.ok());
  EXPECT_EQ(echo->opcode, 8);
  EXPECT_EQ(echo->payload, "");
}

TEST_P(WebsocketReadTest, EndOfStreamIsUnexpectedEof) {
  struct Case {
    const char* name;
    std::string sent;
  };
  // A payload of 300 needs the 16-bit length, so the header with its mask takes 8 bytes: a cut at
  // 3 falls inside the length field, and a cut at 100 leaves 92 payload bytes. The six-byte ping
  // has a 6-byte header, so its first 8 bytes hold two of payload.
  const std::string frame = ws_test::EncodeFrame(ws_test::TextFrame(Pattern(300)));
  const std::string fragment = ws_test::EncodeFrame(ws_test::TextFrame("part", false));
  const Case cases[] = {
      {"between frames", ""},
      {"inside the header", frame.substr(0, 3)},
      {"inside the payload", frame.substr(0, 100)},
      {"inside a fragmented message", fragment},
      {"inside a control frame", ws_test::EncodeFrame(ws_test::PingFrame("abcdef")).substr(0, 8)},
  };
  for (const Case& c : cases) {
    Open();
    if (!c.sent.empty()) {
      ASSERT_TRUE(client_.SendRaw(c.sent).ok());
    }
    // Only the client's sending side ends here. The outcome is the same wherever the stream stops,
    // even cleanly between two frames, since no close frame came before it.
    client_.ShutdownWrite();
    Read r = ReadNext();
    EXPECT_TRUE(r.error.IsClose()) << c.name;
    EXPECT_EQ(r.error.CloseCode(), CloseAbnormalClosure) << c.name;
    EXPECT_EQ(r.error.Text(), "unexpected EOF") << c.name;
    EXPECT_TRUE(conn_->Close().ok());
    client_.Close();
  }
}

TEST_P(WebsocketReadTest, ConnectionResetIsNotACloseError) {
  Open();
  auto pending = StartRead();
  // Gives the read time to be waiting on the socket when the reset comes.
  std::this_thread::sleep_for(50ms);
  client_.Reset();
  Read r = Get(pending);
  EXPECT_FALSE(r.error.ok());
  // Unlike an orderly end of the stream, a reset isn't turned into a close with code 1006; it
  // stays a plain error.
  EXPECT_FALSE(r.error.IsClose()) << r.error.Text();
  EXPECT_FALSE(r.error.IsTimeout());
}

// ---- Pings and pongs -----------------------------------------------------------------------

TEST_P(WebsocketReadTest, PingIsAnsweredWithThePayload) {
  Open();
  // 125 bytes is the most a control frame may carry, and an empty ping must get an empty pong.
  for (const std::string& payload : {std::string(), std::string("hello"), Pattern(125)}) {
    ASSERT_TRUE(client_.SendPing(payload).ok());
  }
  // Pings are answered while a read is running. With a message behind them, the one ReadNext below
  // must have gone through all three before it returns.
  ASSERT_TRUE(client_.SendText("after").ok());
  Read r = ReadNext();
  ASSERT_TRUE(r.error.ok()) << r.error.Text();
  EXPECT_EQ(r.data, "after");
  for (const std::string& payload : {std::string(), std::string("hello"), Pattern(125)}) {
    Result<Frame> pong = client_.ReadFrame();
    ASSERT_TRUE(pong.ok());
    EXPECT_EQ(pong->opcode, 10);
    EXPECT_TRUE(pong->fin);
    EXPECT_FALSE(pong->masked);
    EXPECT_EQ(pong->payload, payload);
  }
}

// A pong that arrives alone leaves the connection idle between messages: the read then waits
// without its buffer, and must go on exactly as before with whatever comes next.
TEST_P(WebsocketReadTest, ReadAfterAnIdlePongGoesOnWithWhatComesNext) {
  struct Case {
    const char* name;
    std::function<Error(WsTestClient&)> send;
    std::string data;  // the message read, or empty when the read must fail
    // 0 stands for a read that gives `data`, so an empty `data` alone doesn't mean success or
    // failure.
    int close_code = 0;
  };
  const Case cases[] = {
      {"a text message", [](WsTestClient& c) { return c.SendText("after"); }, "after"},
      {"a fragmented message",
       [](WsTestClient& c) {
         if (Error err = c.SendFrame(ws_test::TextFrame("frag", false)); !err.ok()) return err;
         return c.SendFrame(ws_test::ContinuationFrame("ment", true));
       },
       "fragment"},
      {"a message larger than the read buffer",
       [](WsTestClient& c) { return c.SendText(Pattern(20000)); }, Pattern(20000)},
      {"another pong, then a message",
       [](WsTestClient& c) {
         if (Error err = c.SendPong("again"); !err.ok()) return err;
         return c.SendText("x");
       },
       "x"},
      {"a close frame", [](WsTestClient& c) { return c.SendClose(1000, "bye"); }, "", 1000},
      {"the end of the stream",
       [](WsTestClient& c) {
         c.ShutdownWrite();
         return Error{};
       },
       "", CloseAbnormalClosure},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Open();
    std::atomic<int> pongs{0};
    conn_->SetPongHandler([&](std::string_view) {
      ++pongs;
      return Error{};
    });
    auto read = StartRead();
    ASSERT_TRUE(client_.SendPong("p").ok());
    // Polls for up to a second (200 times 5 ms) until the pong has been handled, so that the next
    // step meets a read which has already been through its idle step.
    for (int i = 0; i < 200 && pongs == 0; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(pongs, 1);
    std::this_thread::sleep_for(20ms);  // the read is now waiting idle
    ASSERT_TRUE(c.send(client_).ok());
    ExpectMessageOrClose(Get(read), c.data, c.close_code);
    EXPECT_TRUE(conn_->Close().ok());
    client_.Close();
  }
}

// A reader that parks between messages reads what NextReader reads, and what ends a read ends
// a parked one the same way: the wait holds the read deadline, a close and the end of the stream.
TEST_F(WebsocketConnectionTest, AParkedReadGoesOnWithWhatComesNext) {
  struct Case {
    const char* name;
    std::function<Error()> act;  // while the read is parked
    std::string data;            // the message read, or empty when the read must fail
    // Looked at only when `timeout` is false; 0 again means that a message is expected.
    int close_code = 0;
    bool timeout = false;
  };
  const Case cases[] = {
      {"a text message", [this] { return client_.SendText("after"); }, "after"},
      {"a fragmented message",
       [this] {
         if (Error err = client_.SendFrame(ws_test::TextFrame("frag", false)); !err.ok()) {
           return err;
         }
         return client_.SendFrame(ws_test::ContinuationFrame("ment", true));
       },
       "fragment"},
      {"a message larger than the read buffer", [this] { return client_.SendText(Pattern(20000)); },
       Pattern(20000)},
      {"a frame split across writes",
       [this] {
         const std::string raw = ws_test::EncodeFrame(ws_test::TextFrame("split", true));
         if (Error err = client_.SendRaw(raw.substr(0, 1)); !err.ok()) return err;
         std::this_thread::sleep_for(20ms);
         return client_.SendRaw(raw.substr(1));
       },
       "split"},
      {"a pong, then a message",
       [this] {
         if (Error err = client_.SendPong("p"); !err.ok()) return err;
         std::this_thread::sleep_for(20ms);
         return client_.SendText("x");
       },
       "x"},
      {"a close frame", [this] { return client_.SendClose(1000, "bye"); }, "", 1000},
      {"the end of the stream",
       [this] {
         client_.ShutdownWrite();
         return Error{};
       },
       "", CloseAbnormalClosure},
      {"a read deadline set while parked",
       [this] { return conn_->SetReadDeadline(Clock::now() + 50ms); }, "", 0, true},
  };
  // Each case follows the same course: wait until the read has parked, do one thing to the
  // connection from the test thread, and see what the same read returns.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Open();
    auto parks = std::make_shared<std::atomic<int>>(0);
    auto read = StartParkedRead(parks);
    // Acting before the park would test an ordinary read instead, so this polls until the count
    // moves, for a second at most.
    for (int i = 0; i < 200 && *parks == 0; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(*parks, 1);
    ASSERT_TRUE(c.act().ok());
    Read r = Get(read);
    if (c.timeout) {
      EXPECT_TRUE(r.error.IsTimeout()) << r.error.Text();
      // A read that times out closes the socket without sending a close frame, so the client meets
      // the bare end of the stream.
      EXPECT_TRUE(client_.ExpectEof().ok());
    } else {
      ExpectMessageOrClose(r, c.data, c.close_code);
    }
    EXPECT_TRUE(conn_->Close().ok());
    client_.Close();
  }
}

// A read parks only when the connection holds nothing unread: the first one here, whose bytes are
// still the kernel's, but not the second, whose message came in the same read. A ping that comes
// while parked is answered, and the read parks again.
TEST_F(WebsocketConnectionTest, AParkedReadParksOnlyWithNothingBuffered) {
  Open();
  ASSERT_TRUE(client_
                  .SendRaw(ws_test::EncodeFrame(ws_test::TextFrame("one", true)) +
                           ws_test::EncodeFrame(ws_test::TextFrame("two", true)))
                  .ok());
  // Gives both frames time to reach the kernel, so that one read from the socket picks them up
  // together.
  std::this_thread::sleep_for(50ms);
  auto parks = std::make_shared<std::atomic<int>>(0);
  auto first = StartParkedRead(parks);
  EXPECT_EQ(Get(first).data, "one");
  // The read parks once although the bytes have already arrived: idle is judged by the
  // connection's own buffer, not the kernel's. The wait then ends at once and its read brings in
  // both messages.
  EXPECT_EQ(*parks, 1);
  auto second = StartParkedRead(parks);
  EXPECT_EQ(Get(second).data, "two");
  // "two" was already buffered, so this read never waited and the count stays at 1.
  EXPECT_EQ(*parks, 1);
  auto third = StartParkedRead(parks);
  // Waits for the third read's first park, the second in all, so that the ping finds it parked.
  for (int i = 0; i < 200 && *parks == 1; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(client_.SendPing("hi").ok());
  Result<Frame> pong = client_.ReadFrame(kWait);
  ASSERT_TRUE(pong.ok()) << pong.error().Text();
  EXPECT_EQ(pong->opcode, PongMessage);
  EXPECT_EQ(pong->payload, "hi");
  ASSERT_TRUE(client_.SendText("three").ok());
  EXPECT_EQ(Get(third).data, "three");
  // One park by the first read and two by the third, before the ping and again after it; the
  // second read had none.
  EXPECT_EQ(*parks, 3);
}

// A close from another thread ends a parked read as it ends a pending one.
TEST_F(WebsocketConnectionTest, CloseFromAnotherThreadEndsAParkedRead) {
  Open();
  auto parks = std::make_shared<std::atomic<int>>(0);
  auto pending = StartParkedRead(parks);
  for (int i = 0; i < 200 && *parks == 0; ++i) std::this_thread::sleep_for(5ms);
  // Close is called from a thread that is neither the test's nor the context's, so it must get its
  // work to the io thread by itself.
  std::thread closer([c = conn_] { EXPECT_TRUE(c->Close().ok()); });
  closer.join();
  Read r = Get(pending);
  EXPECT_FALSE(r.error.ok());
  EXPECT_FALSE(r.error.IsClose()) << r.error.Text();
  EXPECT_FALSE(r.error.IsTimeout());
  EXPECT_TRUE(client_.ExpectEof().ok());
}

// A park with bytes still buffered (here the second of two messages that came in one read) would
// lose them to the wait's read: the connection refuses, loudly, instead of reading on past them.
TEST_F(WebsocketConnectionTest, WaitReadableRefusesWhileBytesAreBuffered) {
  // In this style gtest starts the test program afresh for the dying statement. The child then
  // runs SetUp itself and has a working io thread; a plain fork copies only the thread that forks.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The connection is opened inside the statement, so it exists in the child only and the parent's
  // `conn_` stays null. The first read must get "one" with "two" left in the buffer. If it
  // doesn't, the child aborts without the expected text, and the test fails instead of passing on
  // the wrong death.
  EXPECT_DEATH(
      {
        Open();
        ASSERT_TRUE(client_
                        .SendRaw(ws_test::EncodeFrame(ws_test::TextFrame("one", true)) +
                                 ws_test::EncodeFrame(ws_test::TextFrame("two", true)))
                        .ok());
        auto parks = std::make_shared<std::atomic<int>>(0);
        auto first = StartParkedRead(parks);
        if (Get(first).data != "one") std::abort();
        OnIo([c = conn_] { c->WaitReadable([] {}); });
      },
      "a wait for bytes with unread bytes buffered");
}

TEST_P(WebsocketReadTest, PongHandlerSeesPayloadAndItsErrorFailsTheRead) {
  Open();
  std::vector<std::string> seen;
  std::mutex mu;
  conn_->SetPongHandler([&](std::string_view p) {
    std::lock_guard lock(mu);
    seen.emplace_back(p);
    // An error returned by the handler becomes the error of the read that met the pong, and of the
    // reads after it; an ordinary pong, even an empty one, lets the read go on.
    return p == "stop" ? Error::New("pong refused") : Error{};
  });
  ASSERT_TRUE(client_.SendPong("one").ok());
  ASSERT_TRUE(client_.SendPong("").ok());
  ASSERT_TRUE(client_.SendText("msg").ok());
  Read r = ReadNext();
  ASSERT_TRUE(r.error.ok());
  EXPECT_EQ(r.data, "msg");
  ASSERT_TRUE(client_.SendPong("stop").ok());
  ASSERT_TRUE(client_.SendText("never read").ok());
  r = ReadNext();
  EXPECT_EQ(r.error.Text(), "pong refused");
  EXPECT_EQ(ReadNext().error.Text(), "pong refused");
  std::lock_guard lock(mu);
  EXPECT_EQ(seen, (std::vector<std::string>{"one", "", "stop"}));
}

// A peer that floods pings and does not read: the pongs it has not read back up into its socket
// and the read waits until they are written, however long that takes (no write deadline holds
// for them). Nothing is dropped and nothing is closed: once the peer reads, every ping has its
// pong, in order, and reading goes on.
TEST_P(WebsocketReadTest, UnreadPingsAreAnsweredOnceThePeerReads) {
  Open({.client_receive_buffer = 4096, .server_send_buffer = 4096});
  // Each pong is 123 to 125 bytes with its header, close to 75,000 in all, against two buffers
  // asked for at 4096 each.
  constexpr int kPings = 600;  // far more pong bytes than both socket buffers hold
  std::string flood;
  // The number at the front of each payload shows a lost or misplaced pong by its index, and 120
  // more bytes keep it within the limit of 125.
  for (int i = 0; i < kPings; ++i) {
    flood += ws_test::EncodeFrame(ws_test::PingFrame(std::to_string(i) + std::string(120, 'p')));
  }
  // Answering is part of reading, so without a read in progress no ping would be answered.
  auto pending = StartRead();
  ASSERT_TRUE(client_.SendRaw(flood).ok());
  ASSERT_TRUE(client_.SendText("after the flood").ok());
  // Longer than any bound the connection puts on a control frame of its own.
  EXPECT_EQ(pending.wait_for(2500ms), std::future_status::timeout) << "the pongs are unread";
  for (int i = 0; i < kPings; ++i) {
    Result<Frame> pong = client_.ReadFrame(kWait);
    ASSERT_TRUE(pong.ok()) << "pong " << i << ": " << pong.error().Text();
    ASSERT_EQ(pong->opcode, PongMessage) << i;
    ASSERT_EQ(pong->payload, std::to_string(i) + std::string(120, 'p'));
  }
  Read r = Get(pending);
  ASSERT_TRUE(r.error.ok()) << r.error.Text();
  EXPECT_EQ(r.data, "after the flood");
  ASSERT_TRUE(Write(TextMessage, "still open").ok());
  Result<Frame> answer = client_.ReadFrame();
  ASSERT_TRUE(answer.ok()) << answer.error().Text();
  EXPECT_EQ(answer->payload, "still open");
}

// The read deadline bounds a read held up by unread pongs: the read times out and the socket
// closes.
TEST_P(WebsocketReadTest, TheReadDeadlineEndsAReadHeldUpByUnreadPongs) {
  Open({.client_receive_buffer = 4096, .server_send_buffer = 4096});
  std::string flood;
  for (int i = 0; i < 600; ++i) flood += ws_test::EncodeFrame(ws_test::PingFrame(Pattern(125)));
  // Set before the flood: the same deadline has to hold while the read is stuck writing pongs, not
  // only while it waits for bytes.
  EXPECT_TRUE(conn_->SetReadDeadline(Clock::now() + 500ms).ok());
  auto pending = StartRead();
  ASSERT_TRUE(client_.SendRaw(flood).ok());
  Read r = Get(pending);
  EXPECT_TRUE(r.error.IsTimeout()) << r.error.Text();
  // The peer gets the pongs that were written, then the end of the stream, without a close frame.
  for (int i = 0; i < 600; ++i) {
    Result<Frame> frame = client_.ReadFrame(kWait);
    if (!frame.ok()) {
      EXPECT_TRUE(IsEofOrReset(frame.error())) << frame.error().Text();
      // The expected way out: the pongs stop short of 600 because the timeout closed the socket.
      return;
    }
    ASSERT_EQ(frame->opcode, PongMessage);
  }
  ADD_FAILURE() << "every pong was written although the peer did not read";
}

// A pong waits for its turn as long as the frames before it take, here a message the peer does not
// read and a ping queued behind it: it is neither dropped nor the end of the connection.
TEST_P(WebsocketReadTest, APongWaitsBehindStuckFramesWithoutBeingDropped) {
  Open({.client_receive_buffer = 4096, .server_send_buffer = 4096});
  // Fill both socket buffers with a message, so that the next frame waits for the peer.
  const std::string big = Pattern(256 << 10);
  auto data = StartWrite(BinaryMessage, big);
  EXPECT_EQ(data.wait_for(200ms), std::future_status::timeout) << "the peer is not reading";
  // Queued behind the message with a deadline of its own. The 1500 ms pause below stays well
  // inside its 5 seconds, so it must be sent and not time out.
  auto ping = Spawn([c = conn_]() -> Task<Error> {
    co_return co_await c->WriteControl(PingMessage, "mine", Clock::now() + 5s);
  });
  // This read meets "yours" and puts its pong third in line, after the big message and "mine".
  // Frames go out in the order in which they began to wait, and the client checks just that order.
  auto pending = StartRead();
  ASSERT_TRUE(client_.SendPing("yours").ok());
  ASSERT_TRUE(client_.SendText("m").ok());
  std::this_thread::sleep_for(1500ms);
  Result<Frame> frame = client_.ReadFrame(kWait);
  ASSERT_TRUE(frame.ok()) << frame.error().Text();
  EXPECT_EQ(frame->opcode, BinaryMessage);
  EXPECT_TRUE(frame->payload == big);
  EXPECT_TRUE(Get(data).ok());
  Result<Frame> mine = client_.ReadFrame();
  ASSERT_TRUE(mine.ok()) << mine.error().Text();
  EXPECT_EQ(mine->opcode, PingMessage);
  EXPECT_EQ(mine->payload, "mine");
  EXPECT_TRUE(Get(ping).ok());
  Result<Frame> yours = client_.ReadFrame();
  ASSERT_TRUE(yours.ok()) << yours.error().Text();
  EXPECT_EQ(yours->opcode, PongMessage);
  EXPECT_EQ(yours->payload, "yours");
  // The read could give "m" only once its pong had been written, which had to wait for the client
  // to read the two frames before it.
  Read r = Get(pending);
  ASSERT_TRUE(r.error.ok()) << r.error.Text();
  EXPECT_EQ(r.data, "m");
}

// After a pong the connection waits for its next bytes without a read buffer; whatever arrives
// then, whole or in pieces, reads as before, and so does the peer going away.
TEST_P(WebsocketReadTest, ReadsAsBeforeAfterGivingBackTheBufferOnAPong) {
  for (int64_t read_buffer : {4096, 256}) {
    Open({.read_buffer = read_buffer});
    for (size_t size : {0, 5, 4096, 70000}) {
      // The pong may come in together with the message or ahead of it, so the read must cope with
      // giving its buffer back and with having more to read straight away.
      ASSERT_TRUE(client_.SendPong("idle").ok());
      ASSERT_TRUE(client_.SendText(Pattern(size)).ok());
      Read r = ReadNext();
      ASSERT_TRUE(r.error.ok()) << r.error.Text();
      EXPECT_TRUE(r.data == Pattern(size)) << "buffer " << read_buffer << " size " << size;
    }
    auto pending = StartRead();
    ASSERT_TRUE(client_.SendPong("idle").ok());
    std::this_thread::sleep_for(20ms);  // the read now waits without its buffer
    // The first piece ends the wait in the middle of the header, and the rest of the 3000 bytes
    // trickles in, so what arrived while no buffer was held has to be carried over into the new
    // one.
    ASSERT_TRUE(client_.SendFrameInPieces(ws_test::TextFrame(Pattern(3000)), 7, 1ms).ok());
    Read r = Get(pending);
    ASSERT_TRUE(r.error.ok()) << r.error.Text();
    EXPECT_TRUE(r.data == Pattern(3000));
    ASSERT_TRUE(client_.SendPong("idle").ok());
    client_.ShutdownWrite();
    r = ReadNext();
    EXPECT_EQ(r.error.Text(), "unexpected EOF");
    EXPECT_TRUE(conn_->Close().ok());
    client_.Close();
  }
}

// Checks the rules the connection's reads rely on: the capacity is rounded up to a multiple of
// 4096, the bytes exist only from Acquire to Release, and Acquire on a buffer already held changes
// nothing. A request for 100 bytes thus gets 4096 or more.
TEST(ReadBufferTest, HeldOnlyBetweenAcquireAndReleaseAndReusedOnItsThread) {
  ReadBuffer first(100);
  EXPECT_EQ(first.capacity() % 4096, 0u);
  EXPECT_GE(first.capacity(), 100u);
  EXPECT_FALSE(first.held());
  EXPECT_EQ(first.data(), nullptr);
  first.Acquire();
  ASSERT_TRUE(first.held());
  char* data = first.data();
  // Writes the full capacity and not just the 100 bytes asked for, since all of it must be usable.
  std::memset(data, 'x', first.capacity());
  first.Acquire();  // already held: the same bytes
  EXPECT_EQ(first.data(), data);
  first.Release();
  EXPECT_FALSE(first.held());
  ReadBuffer second(first.capacity());
  second.Acquire();
  // The pool belongs to the thread, so this holds because both buffers are used on the same one.
  EXPECT_EQ(second.data(), data);  // the one given back, from the thread's pool
  ReadBuffer other_size(first.capacity() + 1);
  other_size.Acquire();
  EXPECT_NE(other_size.data(), data);
}

// A connection waiting between messages holds no read buffer, in either read mode, whatever the
// last message was: one read in place, one longer than what the wait reads into, one gathered
// apart. While a message is being read it holds one.
TEST_P(WebsocketReadTest, AConnectionWaitingBetweenMessagesHoldsNoReadBuffer) {
  Open();
  // Asks on the io thread, where the buffer is taken and given back; asking directly from the test
  // thread would race with a read in progress.
  auto held = [this] {
    size_t bytes = 0;
    OnIo([&] { bytes = conn_->ReadBufferBytesHeld(); });
    return bytes;
  };
  EXPECT_EQ(held(), 0u);
  // 600 is above the 512 bytes around which the wait's read is cut in the next test, 4000 still
  // fits the 4096-byte buffer with its header, and 70000 doesn't.
  for (size_t size : {5, 600, 4000, 70000}) {
    SCOPED_TRACE(size);
    ASSERT_TRUE(client_.SendText(Pattern(size)).ok());
    Read r = ReadNext();
    ASSERT_TRUE(r.error.ok()) << r.error.Text();
    EXPECT_TRUE(r.data == Pattern(size));
    EXPECT_GT(held(), 0u);  // the message's bytes are still the caller's to read
    // Starting the next read ends the caller's claim to the last message, so the buffer can be
    // given back once this read has to wait.
    auto next = StartRead();
    std::this_thread::sleep_for(20ms);  // the read now waits for bytes
    EXPECT_EQ(held(), 0u);
    ASSERT_TRUE(client_.SendText("after").ok());
    EXPECT_EQ(Get(next).data, "after");
  }
}

// A message whose pieces come apart, with the read waiting in between, reads whole: split inside
// the header, inside the payload, at the edge of what the wait reads into, and between the frames
// of a fragmented message; so does a message that came with the end of the one before.
TEST_P(WebsocketReadTest, AMessageInPiecesSurvivesTheWaitsBetweenThem) {
  // An 8-byte header and 3000 bytes of payload, 3008 in all. The cuts at 1 and 3 below fall inside
  // that header, and the one at 10 comes after two payload bytes.
  const std::string big = ws_test::EncodeFrame(ws_test::TextFrame(Pattern(3000), true));
  const std::string fragmented = ws_test::EncodeFrame(ws_test::TextFrame(Pattern(700), false)) +
                                 ws_test::EncodeFrame(ws_test::ContinuationFrame("tail", true));
  // The first frame takes 9 bytes. A cut at 7 splits its payload, and the piece from 7 to 20 holds
  // its last two bytes together with the next frame's 8-byte header and three payload bytes, which
  // must be kept for the second read.
  const std::string two = ws_test::EncodeFrame(ws_test::TextFrame("one", true)) + big;
  struct Case {
    const char* name;
    std::string bytes;
    // Offsets from the start of `bytes`, in rising order; what lies after the last one goes out as
    // a final write.
    std::vector<size_t> cuts;  // where the bytes are cut into writes
    std::vector<std::string> messages;
  };
  const Case cases[] = {
      {"inside the header", big, {1, 3}, {Pattern(3000)}},
      {"inside the payload", big, {10, 1500, 2999}, {Pattern(3000)}},
      {"at the edge of the wait's read", big, {511, 512, 513, 1024}, {Pattern(3000)}},
      {"between fragments", fragmented, {200, fragmented.size() - 3}, {Pattern(700) + "tail"}},
      {"with the end of the message before", two, {7, 20}, {"one", Pattern(3000)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Open();
    auto read = StartRead();
    size_t at = 0;
    for (size_t cut : c.cuts) {
      ASSERT_TRUE(client_.SendRaw(c.bytes.substr(at, cut - at)).ok());
      at = cut;
      std::this_thread::sleep_for(10ms);  // the read waits for the rest
    }
    ASSERT_TRUE(client_.SendRaw(c.bytes.substr(at)).ok());
    for (size_t i = 0; i < c.messages.size(); ++i) {
      // The first read was started before anything was sent; each later message needs a read of
      // its own.
      if (i > 0) read = StartRead();
      Read r = Get(read);
      ASSERT_TRUE(r.error.ok()) << r.error.Text();
      EXPECT_TRUE(r.data == c.messages[i]) << i << ": " << r.data.size() << " bytes";
    }
    EXPECT_TRUE(conn_->Close().ok());
    client_.Close();
  }
}

TEST_P(WebsocketReadTest, CustomPingHandlerReplacesThePong) {
  Open();
  std::atomic<int> pings{0};
  conn_->SetPingHandler([&](std::string_view) {
    ++pings;
    return Error{};
  });
  ASSERT_TRUE(client_.SendPing("x").ok());
  ASSERT_TRUE(client_.SendText("m").ok());
  ASSERT_TRUE(ReadNext().error.ok());
  EXPECT_EQ(pings.load(), 1);
  // Frames arrive in the order they were written, so a pong sent for "x" would reach the client
  // before this marker.
  ASSERT_TRUE(Control(PingMessage, "marker", Clock::now() + 1s).ok());
  Result<Frame> next = client_.ReadFrame();
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(next->opcode, 9) << "no pong was sent before the marker";
}

// ---- Protocol violations -------------------------------------------------------------------

TEST_P(WebsocketReadTest, FramingViolationsCloseWith1002) {
  // Takes a valid frame and spoils one thing in it, so the rejection can only be due to that.
  auto with = [](Frame f, auto change) {
    change(f);
    return ws_test::EncodeFrame(f);
  };
  // An unfinished message, after which only a continuation or a control frame may come.
  const std::string start = ws_test::EncodeFrame(ws_test::TextFrame("start", false));
  struct Case {
    const char* name;
    std::string bytes;
  };
  // The values 4, 2 and 1 of `rsv` are the three reserved bits, and the opcodes tried are ones the
  // protocol leaves undefined. A client must mask its frames, and a control frame must be final
  // and carry 125 bytes at most: the long close has a two-byte code and a reason of 124, which
  // makes 126. A close payload is either empty or at least the two bytes of a code.
  const Case cases[] = {
      {"rsv1", with(ws_test::TextFrame("x"), [](Frame& f) { f.rsv = 4; })},
      {"rsv2", with(ws_test::TextFrame("x"), [](Frame& f) { f.rsv = 2; })},
      {"rsv3", with(ws_test::BinaryFrame("x"), [](Frame& f) { f.rsv = 1; })},
      {"rsv on ping", with(ws_test::PingFrame("x"), [](Frame& f) { f.rsv = 4; })},
      {"opcode 3", with(ws_test::TextFrame("x"), [](Frame& f) { f.opcode = 3; })},
      {"opcode 7", with(ws_test::TextFrame("x"), [](Frame& f) { f.opcode = 7; })},
      {"opcode 11", with(ws_test::TextFrame(""), [](Frame& f) { f.opcode = 11; })},
      {"opcode 15", with(ws_test::TextFrame(""), [](Frame& f) { f.opcode = 15; })},
      {"unmasked text", with(ws_test::TextFrame("x"), [](Frame& f) { f.masked = false; })},
      {"unmasked ping", with(ws_test::PingFrame("x"), [](Frame& f) { f.masked = false; })},
      {"unmasked close", with(ws_test::CloseFrame(1000), [](Frame& f) { f.masked = false; })},
      {"ping of 126 bytes", ws_test::EncodeFrame(ws_test::PingFrame(Pattern(126)))},
      {"pong of 126 bytes", ws_test::EncodeFrame(ws_test::PongFrame(Pattern(126)))},
      {"close of 126 bytes", ws_test::EncodeFrame(ws_test::CloseFrame(1000, Pattern(124)))},
      {"ping not final", with(ws_test::PingFrame("x"), [](Frame& f) { f.fin = false; })},
      {"close not final", with(ws_test::CloseFrame(1000), [](Frame& f) { f.fin = false; })},
      {"continuation outside a message", ws_test::EncodeFrame(ws_test::ContinuationFrame("x"))},
      {"final continuation after a message",
       ws_test::EncodeFrame(ws_test::TextFrame("done")) +
           ws_test::EncodeFrame(ws_test::ContinuationFrame("x", false))},
      {"text inside a message", start + ws_test::EncodeFrame(ws_test::TextFrame("x"))},
      {"binary inside a message", start + ws_test::EncodeFrame(ws_test::BinaryFrame("x", false))},
      {"64-bit length with top bit",
       with(ws_test::BinaryFrame(""), [](Frame& f) { f.length = uint64_t{1} << 63; })},
      {"close payload of one byte",
       with(ws_test::EmptyCloseFrame(), [](Frame& f) { f.payload = "\x03"; })},
      {"close reason not UTF-8", ws_test::EncodeFrame(ws_test::CloseFrame(1000, "bad \xff"))},
      {"close reason truncated UTF-8", ws_test::EncodeFrame(ws_test::CloseFrame(1000, "\xe2\x82"))},
  };
  for (const Case& c : cases) {
    Open();
    ASSERT_TRUE(client_.SendRaw(c.bytes).ok()) << c.name;
    Read r = ReadNext();
    // This case starts with a complete, valid message, which must be delivered before the
    // violation behind it is reported.
    if (std::string(c.name) == "final continuation after a message") {
      ASSERT_TRUE(r.error.ok()) << c.name;  // the first message is fine
      r = ReadNext();
    }
    EXPECT_FALSE(r.error.ok()) << c.name;
    EXPECT_FALSE(r.error.IsClose()) << c.name << ": " << r.error.Text();
    EXPECT_FALSE(r.error.IsTimeout()) << c.name;
    // rfind with position 0 can match only at the start, so this checks the prefix.
    EXPECT_EQ(r.error.Text().rfind("websocket: ", 0), 0u) << c.name << ": " << r.error.Text();
    Result<Frame> close = client_.ReadFrame();
    ASSERT_TRUE(close.ok()) << c.name << ": " << close.error().Text();
    EXPECT_EQ(close->opcode, 8) << c.name;
    EXPECT_EQ(close->CloseCode(), CloseProtocolError) << c.name;
    EXPECT_FALSE(close->CloseReason().empty()) << c.name;
    // The peer and the caller are told the same thing: the close reason is the error's text
    // without its "websocket: " prefix.
    EXPECT_EQ("websocket: " + close->CloseReason(), r.error.Text()) << c.name;
    EXPECT_EQ(ReadNext().error.Text(), r.error.Text()) << c.name << " (sticky)";
    EXPECT_TRUE(conn_->Close().ok());
    client_.Close();
  }
}

TEST_P(WebsocketReadTest, InvalidCloseCodesCloseWith1002) {
  // Codes that may not stand in a close frame: below 1000, reserved (1004 to 1006 and 1015), not
  // accepted by this connection (1014, though 1013 passes above), from the unassigned stretch up
  // to 2999, and above 4999. Such a close is a protocol error, so it isn't echoed and isn't
  // reported as a close.
  for (int code : {0, 999, 1004, 1005, 1006, 1014, 1015, 1016, 2000, 2999, 5000, 65535}) {
    Open();
    ASSERT_TRUE(client_.SendClose(code, "r").ok());
    Read r = ReadNext();
    EXPECT_FALSE(r.error.ok()) << code;
    EXPECT_FALSE(r.error.IsClose()) << code;
    Result<Frame> close = client_.ReadFrame();
    ASSERT_TRUE(close.ok()) << code;
    EXPECT_EQ(close->CloseCode(), CloseProtocolError) << code;
    EXPECT_TRUE(conn_->Close().ok());
    client_.Close();
  }
}

// A stream of random frames, some valid and many not: every read ends in a message or an error,
// never in a crash or a hang, and the connection always tells the peer why it stopped.
TEST_P(WebsocketReadTest, RandomTrafficNeverBreaksTheConnection) {
  // The fixed seed makes each run build the same frames, so a failing round can be repeated.
  std::mt19937 rng(20240611);
  for (int round = 0; round < 150; ++round) {
    Open({.read_buffer = round % 2 ? 256 : 4096});
    // Every third round has no limit; in the others a payload of up to 2999 bytes, or several
    // fragments together, can go over 2000.
    conn_->SetReadLimit(round % 3 == 0 ? 0 : 2000);
    std::string bytes;
    const int frames = 1 + rng() % 6;
    for (int i = 0; i < frames; ++i) {
      Frame f;
      // Two of the eight, 3 and 11, are undefined opcodes; the others are the valid data and
      // control ones.
      const int opcodes[] = {0, 1, 2, 8, 9, 10, 3, 11};
      f.opcode = opcodes[rng() % 8];
      f.fin = rng() % 4 != 0;
      f.rsv = rng() % 10 == 0 ? rng() % 8 : 0;
      f.masked = rng() % 12 != 0;
      // A third of the payloads range up to 2999 bytes. The rest stay below 130, so a control
      // frame now and then lands just above its limit of 125.
      f.payload = Pattern(rng() % 3 == 0 ? rng() % 3000 : rng() % 130);
      // Random bytes rarely make a sensible close, so half of the close frames get a well-formed
      // payload with a code below 5100, some valid and some not.
      if (f.opcode == 8 && rng() % 2) f.payload = ws_test::CloseFrame(rng() % 5100, "r").payload;
      for (auto& b : f.mask) b = static_cast<uint8_t>(rng());
      bytes += ws_test::EncodeFrame(f);
    }
    if (rng() % 4 == 0) {  // corrupt a byte
      // The value is between 1 and 255, never 0, so the XOR does change the byte.
      bytes[rng() % bytes.size()] ^= static_cast<char>(1 + rng() % 255);
    }
    ASSERT_TRUE(client_.SendRaw(bytes).ok());
    // With the stream ended, a round must finish in an error even if its frames were all valid.
    client_.ShutdownWrite();
    bool failed = false;
    // The up to six frames built above make at most six messages, after which a read meets an
    // error or the end of the stream, so ten reads leave some room.
    for (int reads = 0; reads < 10 && !failed; ++reads) {
      Read r = ReadNext();
      failed = !r.error.ok();
    }
    EXPECT_TRUE(failed) << "round " << round;
    EXPECT_TRUE(conn_->Close().ok());
    client_.Close();
  }
}

// ---- Deadlines -----------------------------------------------------------------------------

TEST_P(WebsocketReadTest, ReadDeadlineExpiryTimesOutAndClosesTheSocket) {
  Open();
  EXPECT_TRUE(conn_->SetReadDeadline(Clock::now() + 100ms).ok());
  Read r = ReadNext();
  EXPECT_TRUE(r.error.IsTimeout()) << r.error.Text();
  EXPECT_FALSE(r.error.IsClose());
  // The timeout sticks: a later read gives it again, although nobody set a new deadline.
  EXPECT_TRUE(ReadNext().error.IsTimeout());
  EXPECT_TRUE(client_.ExpectEof().ok());
}

TEST_P(WebsocketReadTest, ReadDeadlineSetWhileReadIsPending) {
  Open();
  auto pending = StartRead();
  std::this_thread::sleep_for(50ms);
  // The read was already waiting without a deadline, so setting one must take effect on a wait in
  // progress and not just on the next read.
  EXPECT_TRUE(conn_->SetReadDeadline(Clock::now() + 50ms).ok());
  Read r = Get(pending);
  EXPECT_TRUE(r.error.IsTimeout()) << r.error.Text();
}

TEST_P(WebsocketReadTest, ReadDeadlinePassedBeforeTheReadFailsAtOnce) {
  Open();
  ASSERT_TRUE(client_.SendText("waiting").ok());
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(conn_->SetReadDeadline(Clock::now() - 1s).ok());
  // The message has arrived, yet the passed deadline wins: it is checked before any data is handed
  // out.
  EXPECT_TRUE(ReadNext().error.IsTimeout());
}

TEST_P(WebsocketReadTest, ClearedReadDeadlineNoLongerExpires) {
  Open();
  EXPECT_TRUE(conn_->SetReadDeadline(Clock::now() + 150ms).ok());
  auto pending = StartRead();
  // The default TimePoint removes the deadline, also for the read already pending. The pause below
  // lasts far beyond the former 150 ms, so a timer left running would have ended the read.
  EXPECT_TRUE(conn_->SetReadDeadline(TimePoint{}).ok());
  std::this_thread::sleep_for(400ms);
  ASSERT_TRUE(client_.SendText("late but fine").ok());
  Read r = Get(pending);
  ASSERT_TRUE(r.error.ok()) << r.error.Text();
  EXPECT_EQ(r.data, "late but fine");
}

TEST_P(WebsocketReadTest, PongHandlerMovesTheReadDeadline) {
  Open();
  // The connection stores the handler, so a shared pointer captured in it would form a cycle that
  // keeps the connection alive.
  std::weak_ptr<Connection> weak = conn_;
  std::atomic<int> pongs{0};
  conn_->SetPongHandler([weak, &pongs](std::string_view) {
    ++pongs;
    if (auto c = weak.lock()) {
      EXPECT_TRUE(c->SetReadDeadline(Clock::now() + 800ms).ok());
    }
    return Error{};
  });
  EXPECT_TRUE(conn_->SetReadDeadline(Clock::now() + 800ms).ok());
  auto pending = StartRead();
  // Pongs for twice the deadline's length keep the read alive.
  for (int i = 0; i < 8; ++i) {
    // Eight pauses of 200 ms make 1.6 seconds, twice the deadline. Each pong sets it to 800 ms
    // from then, so it would pass only after about four pongs in a row were missed.
    std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(client_.SendPong("k").ok());
  }
  ASSERT_TRUE(client_.SendText("alive").ok());
  Read r = Get(pending);
  ASSERT_TRUE(r.error.ok()) << r.error.Text();
  EXPECT_EQ(r.data, "alive");
  EXPECT_EQ(pongs.load(), 8);
  // Without pongs the moved deadline passes.
  Read timed_out = ReadNext();
  EXPECT_TRUE(timed_out.error.IsTimeout()) << timed_out.error.Text();
}

TEST_F(WebsocketConnectionTest, WriteControlTimesOutWhileADataWriteIsStuckAndLeavesItIntact) {
  Open({.client_receive_buffer = 4096, .server_send_buffer = 4096});
  // 4 MiB, far beyond the small socket buffers, so the write stays stuck until the client reads.
  const std::string big = Pattern(4 << 20);
  auto stuck = StartWrite(BinaryMessage, big);
  EXPECT_EQ(stuck.wait_for(300ms), std::future_status::timeout) << "the peer is not reading";
  // The ping runs out of time while still waiting for its turn. None of its bytes have been sent,
  // so it can be given up without harm to the stream, unlike the data frame already partly on the
  // wire.
  Error ping = Control(PingMessage, "late", Clock::now() + 100ms);
  EXPECT_TRUE(ping.IsTimeout()) << ping.Text();
  // The connection is intact: the whole message arrives, then later control frames work.
  Result<Frame> frame = client_.ReadFrame(kWait);
  ASSERT_TRUE(frame.ok()) << frame.error().Text();
  EXPECT_EQ(frame->opcode, BinaryMessage);
  EXPECT_TRUE(frame->fin);
  EXPECT_TRUE(frame->payload == big);
  EXPECT_TRUE(Get(stuck).ok());
  ASSERT_TRUE(Control(PingMessage, "now", Clock::now() + 1s).ok());
  Result<Frame> next = client_.ReadFrame();
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(next->opcode, PingMessage);
  EXPECT_EQ(next->payload, "now");
}

TEST_F(WebsocketConnectionTest, WriteDeadlineClosesTheSocket) {
  Open({.client_receive_buffer = 4096, .server_send_buffer = 4096});
  EXPECT_TRUE(conn_->SetWriteDeadline(Clock::now() + 200ms).ok());
  // Here the deadline falls in the middle of a frame. The rest can't be skipped without garbling
  // the stream, so the connection is finished: the socket closes, and later writes and reads fail
  // as well.
  Error err = Write(BinaryMessage, Pattern(4 << 20));
  EXPECT_TRUE(err.IsTimeout()) << err.Text();
  // The client gets part of the frame, then the end of the stream.
  Result<Frame> frame = client_.ReadFrame(kWait);
  ASSERT_FALSE(frame.ok());
  EXPECT_TRUE(IsEofOrReset(frame.error())) << frame.error().Text();
  EXPECT_FALSE(Write(TextMessage, "after").ok());
  EXPECT_FALSE(ReadNext().error.IsClose());
}

TEST_F(WebsocketConnectionTest, WriteDeadlineInTimeLetsTheWriteFinish) {
  Open();
  EXPECT_TRUE(conn_->SetWriteDeadline(Clock::now() + 5s).ok());
  // Finishes long before the 5 seconds are over; the deadline must then do no harm to the
  // connection or to the write after it.
  ASSERT_TRUE(Write(TextMessage, Pattern(100000)).ok());
  EXPECT_TRUE(conn_->SetWriteDeadline(TimePoint{}).ok());
  ASSERT_TRUE(Write(TextMessage, "second").ok());
  Result<Frame> a = client_.ReadFrame();
  Result<Frame> b = client_.ReadFrame();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_TRUE(a->payload == Pattern(100000));
  EXPECT_EQ(b->payload, "second");
}

// ---- Writing -------------------------------------------------------------------------------

TEST_F(WebsocketConnectionTest, WritesEachMessageAsOneUnmaskedFinalFrame) {
  Open();
  // The same edges of the length encoding as on the reading side, and a message of 1 MiB, which
  // must still go out as a single frame.
  const size_t sizes[] = {0, 1, 125, 126, 65535, 65536, 1 << 20};
  for (size_t size : sizes) {
    const int type = size % 2 ? BinaryMessage : TextMessage;
    ASSERT_TRUE(Write(type, Pattern(size)).ok()) << size;
    Result<Frame> f = client_.ReadFrame();
    ASSERT_TRUE(f.ok()) << size;
    EXPECT_EQ(f->opcode, type);
    EXPECT_TRUE(f->fin);
    // Only a client masks its frames, so a masked one from this side would be a protocol error.
    EXPECT_FALSE(f->masked);
    EXPECT_EQ(f->rsv, 0);
    EXPECT_TRUE(f->payload == Pattern(size)) << size;
  }
}

TEST_F(WebsocketConnectionTest, RejectsBadWriteArguments) {
  Open();
  // WriteMessage takes only the data types and WriteControl only the control types; neither passes
  // the other's on.
  EXPECT_FALSE(Write(PingMessage, "x").ok());
  EXPECT_FALSE(Write(0, "x").ok());
  EXPECT_FALSE(Control(TextMessage, "x", TimePoint{}).ok());
  EXPECT_FALSE(Control(PingMessage, Pattern(126), TimePoint{}).ok());
  // A deadline already past fails at once, even with nothing else being written.
  EXPECT_TRUE(Control(PingMessage, "", Clock::now() - 1ms).IsTimeout());
  ASSERT_TRUE(Control(PongMessage, Pattern(125), TimePoint{}).ok());
  // The first frame to arrive is the valid pong, which shows that none of the refused calls above
  // put anything on the wire.
  Result<Frame> f = client_.ReadFrame();
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(f->opcode, PongMessage);
  EXPECT_EQ(f->payload, Pattern(125));
}

TEST_F(WebsocketConnectionTest, ControlFramesNeverInterleaveWithData) {
  // Small buffers keep the big frame on its way for a while, so the pings and the second message
  // have to wait behind it.
  Open({.client_receive_buffer = 8192, .server_send_buffer = 8192});
  const std::string big = Pattern(1 << 20);
  auto data = StartWrite(TextMessage, big);
  std::vector<std::future<Error>> pings;
  for (int i = 0; i < 20; ++i) {
    pings.push_back(Spawn([c = conn_, i]() -> Task<Error> {
      co_return co_await c->WriteControl(PingMessage, "p" + std::to_string(i), TimePoint{});
    }));
  }
  auto data2 = StartWrite(BinaryMessage, "tail");
  int seen_pings = 0;
  bool seen_big = false, seen_tail = false;
  // 22 frames: the big message, 20 pings and the tail. A ping written into the middle of the big
  // frame would show up as damaged payload or as a frame that can't be parsed.
  for (int i = 0; i < 22; ++i) {
    Result<Frame> f = client_.ReadFrame(kWait);
    ASSERT_TRUE(f.ok()) << f.error().Text();
    if (f->opcode == PingMessage) {
      // The pings must keep the order they were started in. Their place relative to the two
      // messages is left open.
      EXPECT_EQ(f->payload, "p" + std::to_string(seen_pings)) << "in order";
      ++seen_pings;
    } else if (f->opcode == TextMessage) {
      EXPECT_TRUE(f->payload == big);
      seen_big = true;
    } else {
      EXPECT_EQ(f->payload, "tail");
      seen_tail = true;
    }
  }
  EXPECT_EQ(seen_pings, 20);
  EXPECT_TRUE(seen_big && seen_tail);
  // Collected after the client has read everything; before that these writes could still be
  // waiting for it to make room.
  EXPECT_TRUE(Get(data).ok());
  EXPECT_TRUE(Get(data2).ok());
  for (auto& p : pings) EXPECT_TRUE(Get(p).ok());
}

// ---- Closing ---------------------------------------------------------------------------------

TEST_P(WebsocketReadTest, CloseFromAnotherThreadFailsThePendingRead) {
  Open();
  auto pending = StartRead();
  std::this_thread::sleep_for(50ms);
  std::thread closer([c = conn_] { EXPECT_TRUE(c->Close().ok()); });
  closer.join();
  Read r = Get(pending);
  EXPECT_FALSE(r.error.ok());
  EXPECT_FALSE(r.error.IsClose()) << r.error.Text();
  EXPECT_FALSE(r.error.IsTimeout());
  // Close leaves a lasting error: a later read gives the same text as the one that was
  // interrupted.
  EXPECT_EQ(ReadNext().error.Text(), r.error.Text());
  EXPECT_FALSE(Write(TextMessage, "x").ok());
  // No close frame: the peer just sees the stream end.
  EXPECT_TRUE(client_.ExpectEof().ok());
}

TEST_F(WebsocketConnectionTest, CloseFailsAStuckWriteAndItsWaiters) {
  Open({.client_receive_buffer = 4096, .server_send_buffer = 4096});
  auto stuck = StartWrite(BinaryMessage, Pattern(4 << 20));
  auto waiting = Spawn([c = conn_]() -> Task<Error> {
    co_return co_await c->WriteControl(PingMessage, "", TimePoint{});
  });
  // Time for the first write to get stuck and for the ping to line up behind it, so that Close
  // meets both a write in progress and one that waits.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(conn_->Close().ok());
  EXPECT_FALSE(Get(stuck).ok());
  // The waiting ping has no deadline, so only the close can end its wait; it must be failed along
  // with the write in front of it.
  EXPECT_FALSE(Get(waiting).ok());
}

TEST_F(WebsocketConnectionTest, AddressesAndUnusedOperations) {
  Open();
  EXPECT_EQ(conn_->LocalAddr().port(), acceptor_.local_endpoint().port());
  EXPECT_EQ(conn_->RemoteAddr().address().to_string(), "127.0.0.1");
  EXPECT_EQ(conn_->Subprotocol(), "");
  // Level 1 is accepted and 10 refused, though neither affects what is sent.
  EXPECT_TRUE(conn_->SetCompressionLevel(1).ok());
  EXPECT_FALSE(conn_->SetCompressionLevel(10).ok());
  conn_->EnableWriteCompression(true);
  ASSERT_TRUE(Write(TextMessage, "plain").ok());
  Result<Frame> f = client_.ReadFrame();
  ASSERT_TRUE(f.ok());
  // The first reserved bit marks a compressed message, so 0 shows that the message went out plain
  // even with compression switched on.
  EXPECT_EQ(f->rsv, 0) << "never compressed";
}

}  // namespace
}  // namespace morvalen::websocket

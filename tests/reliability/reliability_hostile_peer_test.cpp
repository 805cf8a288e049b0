// Peers that misbehave on purpose: they vanish in the middle of a frame, of a handshake or of a
// response, flood the gateway with pings, send frames and messages above the read limit, open and
// drop thousands of connections at once, and send data before the handshake is done. After each,
// the gateway must still be up and serving, have disconnected every client it registered, and be
// back to the file descriptors it held at rest.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <iostream>
#include <thread>

#include "tests/reliability/support/harness.h"
#include "tests/reliability/support/swarm.h"

namespace morvalen::reliability {
namespace {

using namespace std::chrono_literals;
using ws_test::Frame;
using ws_test::WsTestClient;

constexpr int64_t kReadLimit = 1024;

class ReliabilityHostilePeer : public ::testing::Test {
 protected:
  void Start(std::vector<std::string> backend_flags = {}) {
    RaiseFileLimit(16384);
    backend_ = std::make_unique<ExampleBackendProcess>(testing::FreePort(), backend_flags);
    ASSERT_TRUE(backend_->Ready());
    WebsocketSettings ws;
    ws.max_message_size = kReadLimit;
    gateway_ = std::make_unique<GatewayProcess>(backend_->port(), ws);
    ASSERT_TRUE(gateway_->Ready());
    ASSERT_TRUE(gateway_->WarmUp());
    base_ = gateway_->Status();
  }

  void TearDown() override {
    if (!gateway_) return;
    // Every client the gateway registered has been disconnected exactly once.
    EXPECT_TRUE(Eventually([&] { return Connected() == Disconnected(); }, 30s))
        << Connected() << " connected, " << Disconnected() << " disconnected";
    const int fds = WaitForFds(gateway_->pid(), base_.fds, 30s);
    EXPECT_LE(fds, base_.fds) << DescribeFds(gateway_->pid());
    // A fresh client is served as usual.
    auto fresh = OpenClient(gateway_->port());
    ASSERT_TRUE(fresh.ok()) << fresh.error().Text();
    ASSERT_TRUE(fresh->SendText(Request("p", "fresh.check", {"z"}, 1)).ok());
    auto reply = fresh->ReadMessage(10s);
    ASSERT_TRUE(reply.ok()) << reply.error().Text();
    std::string expected = ResultAnswer("p", "fresh.check", {"z"}, 1);
    const std::string tail = R"(","id":1})";
    expected.resize(expected.size() - tail.size());
    EXPECT_EQ(reply->payload.substr(0, expected.size()), expected);
    EXPECT_EQ(reply->payload.substr(reply->payload.size() - tail.size()), tail);
    const ProcStatus now = gateway_->Status();
    EXPECT_TRUE(now.alive);
    EXPECT_EQ(now.own_threads, base_.own_threads);
    EXPECT_EQ(gateway_->FaultReport(), "");
    std::cout << "[ figures  ] gateway at rest: " << base_.rss_kib << " KiB RSS, " << base_.fds
              << " fds, " << base_.threads << " threads; afterwards: " << now.rss_kib
              << " KiB RSS, " << fds << " fds, " << now.threads << " threads\n";
  }

  size_t Connected() const { return gateway_->Count("Client have been connected"); }
  size_t Disconnected() const { return gateway_->Count("Client have been disconnected"); }
  int port() const { return gateway_->port(); }

  std::unique_ptr<ExampleBackendProcess> backend_;
  std::unique_ptr<GatewayProcess> gateway_;
  ProcStatus base_;
};

// Reads frames until a close frame; its code, or 0 when the stream ended first.
int ReadCloseCode(WsTestClient& c) {
  for (int i = 0; i < 16; ++i) {
    auto frame = c.ReadFrame(10s);
    if (!frame.ok()) return 0;
    if (frame->opcode == 8) return frame->CloseCode();
  }
  return 0;
}

// The end of the stream (FIN or reset) with nothing more before it.
bool EndsAfterwards(WsTestClient& c) {
  for (int i = 0; i < 16; ++i) {
    auto frame = c.ReadFrame(10s);
    if (!frame.ok()) return !frame.error().IsTimeout();
  }
  return false;
}

TEST_F(ReliabilityHostilePeer, PeersVanishingMidFrameOrMidHandshakeAreDisconnected) {
  Start();
  const std::string request = Request("p", "cut.short", {"a"}, 1);
  const std::string text = ws_test::EncodeFrame(ws_test::TextFrame(request));
  Frame long_frame = ws_test::TextFrame(std::string(600, ' ') + request);
  const std::string long_text = ws_test::EncodeFrame(long_frame);
  const std::string first_fragment = ws_test::EncodeFrame(ws_test::TextFrame(request, false));
  const std::string upgrade =
      WsTestClient::UpgradeRequest("/rpc", "127.0.0.1", "AAAAAAAAAAAAAAAAAAAAAA==");
  struct Case {
    const char* name;
    bool upgraded;      // the handshake is done before the bytes are sent
    std::string bytes;  // what the peer sends before it vanishes
    bool reset;         // vanish with a reset rather than a FIN
  } cases[] = {
      {"first header byte, FIN", true, text.substr(0, 1), false},
      {"first header byte, reset", true, text.substr(0, 1), true},
      {"16-bit length cut, FIN", true, long_text.substr(0, 3), false},
      {"mask key cut, reset", true, text.substr(0, 4), true},
      {"payload cut, FIN", true, long_text.substr(0, 100), false},
      {"payload cut, reset", true, long_text.substr(0, 100), true},
      {"first fragment only, FIN", true, first_fragment, false},
      {"first fragment only, reset", true, first_fragment, true},
      {"half a handshake, FIN", false, upgrade.substr(0, upgrade.size() / 2), false},
      {"half a handshake, reset", false, upgrade.substr(0, upgrade.size() / 2), true},
      {"handshake without its blank line, reset", false, upgrade.substr(0, upgrade.size() - 2),
       true},
      {"nothing at all, reset", false, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t connected = Connected();
    WsTestClient peer;
    if (c.upgraded) {
      auto opened = OpenClient(port());
      ASSERT_TRUE(opened.ok()) << opened.error().Text();
      peer = std::move(*opened);
      ASSERT_TRUE(Eventually([&] { return Connected() == connected + 1; }, 10s));
    } else {
      ASSERT_TRUE(peer.Connect("127.0.0.1", static_cast<uint16_t>(port())).ok());
    }
    if (!c.bytes.empty()) {
      ASSERT_TRUE(peer.SendRaw(c.bytes).ok());
    }
    std::this_thread::sleep_for(20ms);  // let the gateway start on the bytes
    if (c.reset) {
      peer.Reset();
    } else {
      peer.Close();
    }
    EXPECT_TRUE(Eventually([&] { return Connected() == Disconnected(); }, 10s));
    if (!c.upgraded) {
      EXPECT_EQ(Connected(), connected);
    }
  }
}

TEST_F(ReliabilityHostilePeer, PeersVanishingMidResponseAreDisconnected) {
  // Answers of 2 MiB, 50 ms late: a peer can leave before its answer or while it is written.
  constexpr int64_t kAnswer = 2 << 20;
  Start({"--result-size", std::to_string(kAnswer), "--delay-ms", "50"});
  enum class How { kResetAtOnce, kCloseAtOnce, kResetWhileRead, kCloseWhileRead };
  constexpr int kPeers = 64;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int p = 0; p < kPeers; ++p) {
    threads.emplace_back([&, p] {
      const How how = static_cast<How>(p % 4);
      ws_test::ConnectOptions options;
      options.receive_buffer = 8192;
      auto c = OpenClient(port(), options);
      if (!c.ok() || !c->SendText(Request("p", "big.leave", {std::to_string(p)}, p)).ok()) {
        ++failures;
        return;
      }
      if (how == How::kResetWhileRead || how == How::kCloseWhileRead) {
        // A first piece of the answer: the gateway is in the middle of writing it.
        auto frame = c->ReadFrame(10s);
        (void)frame;  // the frame is 2 MiB: this read times out or returns once it is whole
      }
      if (how == How::kResetAtOnce || how == How::kResetWhileRead) {
        c->Reset();
      } else {
        c->Close();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // A peer that stays gets the whole answer.
  auto c = OpenClient(port());
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c->SendText(Request("p", "big.stay", {"s"}, 9)).ok());
  auto reply = c->ReadMessage(20s);
  ASSERT_TRUE(reply.ok()) << reply.error().Text();
  EXPECT_EQ(reply->payload.size(), static_cast<size_t>(kAnswer) + 35);
}

TEST_F(ReliabilityHostilePeer, PingFloodsAreAnsweredOrAtLeastSurvived) {
  Start();
  constexpr int kPings = 5000;
  constexpr int kBatch = 500;
  {
    // A flood read in batches: every ping answered, in order, with its payload.
    auto c = OpenClient(port());
    ASSERT_TRUE(c.ok());
    int pongs = 0;
    for (int sent = 0; sent < kPings; sent += kBatch) {
      std::string burst;
      for (int i = sent; i < sent + kBatch; ++i) {
        burst += ws_test::EncodeFrame(ws_test::PingFrame("n" + std::to_string(i)));
      }
      ASSERT_TRUE(c->SendRaw(burst).ok());
      for (int i = sent; i < sent + kBatch; ++i) {
        auto frame = c->ReadFrame(10s);
        ASSERT_TRUE(frame.ok()) << "pong " << i << ": " << frame.error().Text();
        if (frame->opcode == 9) {  // the gateway's own keep-alive ping
          --i;
          continue;
        }
        ASSERT_EQ(frame->opcode, 10);
        ASSERT_EQ(frame->payload, "n" + std::to_string(i));
        ++pongs;
      }
    }
    EXPECT_EQ(pongs, kPings);
    ASSERT_TRUE(c->SendText(Request("p", "after.pings", {}, 2)).ok());
    auto reply = c->ReadMessage();
    ASSERT_TRUE(reply.ok());
    EXPECT_EQ(reply->payload, ResultAnswer("p", "after.pings", {}, 2));
  }
  // Floods of the largest pings that are never read: the gateway answers what it can and may
  // give up on such a peer, but stays up, bounded, and serves a bystander meanwhile.
  constexpr int kFlooders = 8;
  std::vector<std::thread> flooders;
  std::atomic<int64_t> pongs_seen{0};
  for (int f = 0; f < kFlooders; ++f) {
    flooders.emplace_back([&] {
      auto c = OpenClient(port());
      if (!c.ok()) return;
      const std::string ping = ws_test::EncodeFrame(ws_test::PingFrame(std::string(125, 'p')));
      std::string burst;
      for (int i = 0; i < kBatch; ++i) burst += ping;
      for (int sent = 0; sent < 4 * kPings; sent += kBatch) {
        if (!c->SendRaw(burst, 2s).ok()) break;
      }
      for (int i = 0; i < 4 * kPings; ++i) {
        auto frame = c->ReadFrame(2s);
        if (!frame.ok()) break;
        if (frame->opcode == 10) ++pongs_seen;
      }
    });
  }
  auto bystander = OpenClient(port());
  ASSERT_TRUE(bystander.ok());
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(bystander->SendText(Request("p", "by.stander", {std::to_string(i)}, i)).ok());
    auto reply = bystander->ReadMessage(10s);
    ASSERT_TRUE(reply.ok()) << reply.error().Text();
    EXPECT_EQ(reply->payload, ResultAnswer("p", "by.stander", {std::to_string(i)}, i));
  }
  for (auto& t : flooders) t.join();
  const ProcStatus after = gateway_->Status();
  if (!kSanitized) {
    EXPECT_LT(after.rss_kib, base_.rss_kib + 64 * 1024);
  }
  std::cout << "[ figures  ] " << kPings << " pings answered in order; " << kFlooders << " x "
            << 4 * kPings << " unread 125-byte pings: " << pongs_seen.load()
            << " pongs came back, RSS " << after.rss_kib << " KiB\n";
}

TEST_F(ReliabilityHostilePeer, OversizeFramesAndMessagesAreRefused) {
  Start();
  const std::string request = Request("p", "size.check", {"q"}, 3);
  // A request padded with blanks to exactly the read limit is read and answered.
  {
    auto c = OpenClient(port());
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c->SendText(request + std::string(kReadLimit - request.size(), ' ')).ok());
    auto reply = c->ReadMessage();
    ASSERT_TRUE(reply.ok()) << reply.error().Text();
    EXPECT_EQ(reply->payload, ResultAnswer("p", "size.check", {"q"}, 3));
  }
  auto frame = [](int opcode, std::string payload, bool fin = true) {
    Frame f;
    f.opcode = opcode;
    f.fin = fin;
    f.payload = std::move(payload);
    return ws_test::EncodeFrame(f);
  };
  auto claimed = [](uint64_t length) {
    Frame f = ws_test::TextFrame("");
    f.length = length;
    return ws_test::EncodeFrame(f);
  };
  const std::string over(kReadLimit + 1, ' ');
  struct Case {
    const char* name;
    std::string bytes;
    int close_code;
  } cases[] = {
      {"one frame a byte over the limit", frame(1, over), 1009},
      {"binary frame a byte over the limit", frame(2, over), 1009},
      {"fragments adding up to a byte over",
       frame(1, std::string(500, ' '), false) + frame(0, std::string(500, ' '), false) +
           frame(0, std::string(25, ' ')),
       1009},
      {"header claiming 1 TiB, nothing after it", claimed(uint64_t{1} << 40), 1009},
      {"header claiming 2^63 - 1", claimed((uint64_t{1} << 63) - 1), 1009},
      {"header claiming 2^63 (top bit set)", claimed(uint64_t{1} << 63), 1002},
      {"1 MiB frame sent in full", frame(1, std::string(1 << 20, 'z')), 1009},
      {"ping of 126 bytes", frame(9, std::string(126, 'p')), 1002},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto peer = OpenClient(port());
    ASSERT_TRUE(peer.ok());
    (void)peer->SendRaw(c.bytes);  // may fail part way: the gateway stops reading at the header
    EXPECT_EQ(ReadCloseCode(*peer), c.close_code);
    EXPECT_TRUE(EndsAfterwards(*peer));
  }
  if (!kSanitized) {
    EXPECT_LT(gateway_->Status().rss_kib, base_.rss_kib + 16 * 1024);
  }
}

// A TCP connection without WebSocket: connected, maybe with a part of a handshake request.
int RawConnect(int port, std::string_view bytes) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  if (!bytes.empty() && ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) < 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST_F(ReliabilityHostilePeer, ThousandsOfConnectionsOpenedAndDroppedAtOnce) {
  Start();
  constexpr int kUpgraded = 3000;
  constexpr int kHalfOpen = 500;
  const size_t connected = Connected();
  Swarm swarm(port());
  ASSERT_EQ(swarm.OpenIdle(kUpgraded, 256, 60s), kUpgraded);
  // Beside them, connections stuck before or in the middle of their handshake.
  const std::string upgrade =
      WsTestClient::UpgradeRequest("/rpc", "127.0.0.1", "AAAAAAAAAAAAAAAAAAAAAA==");
  std::vector<int> raw;
  for (int i = 0; i < kHalfOpen; ++i) {
    const int fd = RawConnect(port(), i % 2 ? upgrade.substr(0, 40) : std::string_view());
    ASSERT_GE(fd, 0);
    raw.push_back(fd);
  }
  ASSERT_TRUE(Eventually([&] { return Connected() == connected + kUpgraded; }, 30s));
  const ProcStatus held = gateway_->Status();
  // All at once: FIN and reset in turn, then the half-open ones.
  swarm.DropIdle(Swarm::Drop::kMixed);
  for (size_t i = 0; i < raw.size(); ++i) {
    if (i % 2) {
      linger hard{1, 0};
      ::setsockopt(raw[i], SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    }
    ::close(raw[i]);
  }
  EXPECT_EQ(swarm.counters().dropped.load(), 0);
  EXPECT_TRUE(Eventually([&] { return Disconnected() == connected + kUpgraded; }, 30s));
  std::cout << "[ figures  ] " << kUpgraded << " upgraded + " << kHalfOpen
            << " half-open connections held: " << held.fds << " fds, " << held.rss_kib
            << " KiB RSS, " << held.threads << " threads\n";
}

TEST_F(ReliabilityHostilePeer, HandshakesThatSendDataEarlyAreClosed) {
  Start();
  const std::string upgrade =
      WsTestClient::UpgradeRequest("/rpc", "127.0.0.1", "AAAAAAAAAAAAAAAAAAAAAA==");
  struct Case {
    const char* name;
    std::string after;  // sent in the same write as the handshake request
    bool upgraded;
  } cases[] = {
      {"nothing (the control case)", "", true},
      {"a request frame",
       ws_test::EncodeFrame(ws_test::TextFrame(Request("p", "early.bird", {}, 1))), false},
      {"one byte", "x", false},
      {"garbage", "hello there", false},
      {"a second HTTP request", "GET /rpc HTTP/1.1\r\nHost: x\r\n\r\n", false},
      {"a ping frame", ws_test::EncodeFrame(ws_test::PingFrame("hi")), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t connected = Connected();
    WsTestClient peer;
    ASSERT_TRUE(peer.Connect("127.0.0.1", static_cast<uint16_t>(port())).ok());
    ASSERT_TRUE(peer.SendRaw(upgrade + c.after).ok());
    if (c.upgraded) {
      auto answer = peer.ReadHttpResponse();
      ASSERT_TRUE(answer.ok()) << answer.error().Text();
      EXPECT_EQ(answer->status, 101);
      ASSERT_TRUE(Eventually([&] { return Connected() == connected + 1; }, 10s));
    } else {
      // Closed without an answer: no 101, no client.
      EXPECT_TRUE(peer.ExpectEof().ok());
      EXPECT_EQ(Connected(), connected);
    }
  }
}

}  // namespace
}  // namespace morvalen::reliability

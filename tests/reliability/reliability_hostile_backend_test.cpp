// The gateway against backends that misbehave on purpose, speaking raw HTTP/2 frames
// (tests/support/raw_h2_peer.h): one that says GOAWAY to every connection right after its
// SETTINGS, one that says it to the first call on each, and one whose replies declare 64 MiB and
// then never end. The gateway must dial the first with its back-off rather than in a busy loop,
// say once that the backend is unreachable and answer /readyz accordingly, and answer every
// request at once with the status of what happened.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "admin/tests/http_get.h"
#include "commons/status_codes.h"
#include "tests/reliability/support/harness.h"
#include "tests/support/raw_h2_peer.h"

namespace morvalen::reliability {
namespace {

using namespace std::chrono_literals;
using admin::testing::HttpRequest;
using testing::RawH2Peer;

constexpr auto kAnswerLimit = 5s;
constexpr const char* kGoawayRefused =
    "the stream was refused by the backend's GOAWAY: not processed";

GatewaySetup setupFor(const RawH2Peer& peer) {
  GatewaySetup setup;
  setup.backend_addr = peer.address();
  setup.admin = true;
  return setup;
}

// The answer to one request of `client`, or why there is none.
std::string ask(ws_test::WsTestClient& client, int id) {
  if (Error e = client.SendText(Request("p", "t.m", {}, id)); !e.ok()) return e.Text();
  auto reply = client.ReadMessage(kAnswerLimit);
  return reply.ok() ? reply->payload : "no answer: " + reply.error().Text();
}

TEST(ReliabilityHostileBackend, GoawayAfterEverySettingsIsBackedOffAndReported) {
  RawH2Peer peer(RawH2Peer::Behaviour::kGoawayAtHello);
  GatewayProcess gateway(setupFor(peer));
  ASSERT_TRUE(gateway.Ready());
  // No client yet: the start-up's connection alone dials, at once, after about 1 s and after
  // about 1.6 s more (each spread by a fifth): at most 3 in 2.5 s.
  std::this_thread::sleep_for(2500ms);
  const int idle_dials = peer.connections();
  EXPECT_GE(idle_dials, 2);
  EXPECT_LE(idle_dials, 4);
  const std::string unreachable = "Backend unreachable: HTTP/2 connection to " + peer.address() +
                                  " went away (GOAWAY with error code 0) before it had served a "
                                  "call\n";
  EXPECT_EQ(gateway.Count("Backend unreachable: "), 1u) << gateway.Stderr();
  EXPECT_EQ(gateway.Count(unreachable), 1u) << gateway.Stderr();
  EXPECT_EQ(gateway.Count("Backend reachable again"), 0u);
  const auto ready = HttpRequest(static_cast<uint16_t>(gateway.admin_port()), "/readyz");
  EXPECT_EQ(ready.status, 503);
  EXPECT_EQ(ready.body, "backend unavailable\n");

  // Requests are answered at once as by an unreachable backend. The I/O thread's own
  // connections dial once each for the first and then wait out their back-off too.
  auto client = OpenClient(gateway.port());
  ASSERT_TRUE(client.ok()) << client.error().Text();
  for (int id = 1; id <= 20; ++id) {
    const std::string answer = ask(*client, id);
    EXPECT_TRUE(answer == UnavailableAnswer("p", id) ||
                answer == UnavailableAnswer("p", id, kGoawayRefused))
        << answer;
  }
  EXPECT_LE(peer.connections() - idle_dials, 4);
  EXPECT_EQ(gateway.Count("Backend unreachable: "), 1u);
  EXPECT_TRUE(gateway.Status().alive);
  EXPECT_EQ(gateway.FaultReport(), "");
}

TEST(ReliabilityHostileBackend, ACallRefusedByGoawayIsAnsweredUnavailableNamingIt) {
  RawH2Peer peer(RawH2Peer::Behaviour::kGoawayAtRequest);
  GatewayProcess gateway(setupFor(peer));
  ASSERT_TRUE(gateway.Ready());
  auto client = OpenClient(gateway.port());
  ASSERT_TRUE(client.ok()) << client.error().Text();
  EXPECT_EQ(ask(*client, 1), UnavailableAnswer("p", 1, kGoawayRefused));
  EXPECT_EQ(gateway.FaultReport(), "");
}

TEST(ReliabilityHostileBackend, AReplyDeclaringMoreThanTheLimitIsAnsweredAtOnce) {
  RawH2Peer peer(RawH2Peer::Behaviour::kOversizeReply);
  GatewayProcess gateway(setupFor(peer));
  ASSERT_TRUE(gateway.Ready());
  auto client = OpenClient(gateway.port());
  ASSERT_TRUE(client.ok()) << client.error().Text();
  const std::string too_large = "grpc: received message larger than max (67108864 vs. 4194304)";
  for (int id = 1; id <= 3; ++id) {
    EXPECT_EQ(ask(*client, id), StatusAnswer("p", id, status_codes::kResourceExhausted, too_large));
  }
  // Each of those streams was reset at once (CANCEL), though the backend kept it open.
  EXPECT_TRUE(Eventually([&] { return peer.resets().size() == 3; }, 5s));
  EXPECT_EQ(peer.resets(), (std::vector<uint32_t>{8, 8, 8}));
  EXPECT_EQ(gateway.FaultReport(), "");
}

}  // namespace
}  // namespace morvalen::reliability

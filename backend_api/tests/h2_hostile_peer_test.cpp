// The HTTP/2 client against backends that misbehave on purpose, speaking raw frames: ones that
// say GOAWAY on every connection (at once, or to the first call), and one whose reply declares
// more than the receive limit and then never ends.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "backend_api/client.h"
#include "backend_api/status.h"
#include "backend_api/tests/eventually.h"
#include "backend_api/tests/exec_helpers.h"
#include "backend_api/tests/log_lines.h"
#include "tests/support/raw_h2_peer.h"

namespace morvalen::server_grpc {
namespace {

using namespace std::chrono_literals;
using morvalen::testing::RawH2Peer;
using testing::ExecOnce;
using testing::Input;
using testing::LogLines;
using testing::MustDial;

TEST(H2GoawayTest, ACallWaitingForAConnectionEndsWhenEachGoesAwayUnused) {
  BackendClient backend;
  RawH2Peer peer(RawH2Peer::Behaviour::kGoawayAtHello);
  std::shared_ptr<ClientConn> cc = MustDial(backend, peer.address());
  ASSERT_NE(cc, nullptr);
  auto stub = NewMorvalenApiServerClient(cc);
  auto done = std::async(std::launch::async, [&] { return ExecOnce(*stub, Input("t", "m", {})); });
  const bool ended = done.wait_for(10s) == std::future_status::ready;
  if (!ended) {  // ends the call, so that the test itself can end
    EXPECT_TRUE(cc->Close().ok());
  }
  ASSERT_TRUE(ended) << "the call has not ended after " << peer.connections() << " connections";
  Result<ExecOutput> out = done.get();
  ASSERT_FALSE(out.ok());
  ASSERT_NE(StatusOf(out.error()), nullptr) << out.error().Text();
  EXPECT_EQ(StatusOf(out.error())->code, kUnavailable) << out.error().Text();
  EXPECT_TRUE(cc->Close().ok());
}

// With no call at all, a backend that says GOAWAY to every connection at once is dialled again
// with the back-off of a failed attempt (about 1 s, then 1.6 times later), not at once and again;
// the backend counts as unreachable, which is logged once, and calls fail fast meanwhile.
TEST(H2GoawayTest, AConnectionGoneBeforeItServedACallCountsAsAFailedAttempt) {
  LogLines logs;
  BackendClient backend;
  RawH2Peer peer(RawH2Peer::Behaviour::kGoawayAtHello);
  std::shared_ptr<ClientConn> cc = MustDial(backend, peer.address());
  ASSERT_NE(cc, nullptr);
  std::this_thread::sleep_for(2500ms);
  // Dialled at once, after 0.8-1.2 s and after another 1.28-1.92 s: at most 3 in 2.5 s.
  EXPECT_GE(peer.connections(), 2);
  EXPECT_LE(peer.connections(), 4);
  EXPECT_EQ(logs.Lines(), std::vector<std::string>{
                              "Backend unreachable: HTTP/2 connection to " + peer.address() +
                              " went away (GOAWAY with error code 0) before it had served a call"});
  EXPECT_FALSE(backend.Reachable());
  EXPECT_EQ(backend.CountTransports().ready, 0);
  auto stub = NewMorvalenApiServerClient(cc);
  Result<ExecOutput> out = ExecOnce(*stub, Input("t", "m", {}));
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(StatusOf(out.error())->code, kUnavailable) << out.error().Text();
  EXPECT_TRUE(cc->Close().ok());
}

// A call whose stream a GOAWAY refused was never processed: it is sent once more if a connection
// can take it, and otherwise ends with Unavailable naming the GOAWAY, not with a reset that the
// backend never sent.
TEST(H2GoawayTest, ACallRefusedByGoawayEndsUnavailableNamingIt) {
  BackendClient backend;
  RawH2Peer peer(RawH2Peer::Behaviour::kGoawayAtRequest);
  std::shared_ptr<ClientConn> cc = MustDial(backend, peer.address());
  ASSERT_NE(cc, nullptr);
  auto stub = NewMorvalenApiServerClient(cc);
  Result<ExecOutput> out = ExecOnce(*stub, Input("t", "m", {}));
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().Text(), StatusError(kUnavailable, kGoawayRefused).Text());
  EXPECT_GE(peer.requests(), 1);
  EXPECT_LE(peer.requests(), 2);
  EXPECT_TRUE(cc->Close().ok());
}

// A reply whose prefix declares 64 MiB ends the call at once with the receive limit's status, and
// its stream is reset (CANCEL), although the backend keeps the stream open.
TEST(H2ReplyLimitTest, AReplyDeclaringMoreThanTheLimitIsResetAtOnce) {
  BackendClient backend;
  RawH2Peer peer(RawH2Peer::Behaviour::kOversizeReply);
  std::shared_ptr<ClientConn> cc = MustDial(backend, peer.address());
  ASSERT_NE(cc, nullptr);
  auto stub = NewMorvalenApiServerClient(cc);
  // Without the deadline a call that waits for the rest would wait for good.
  const auto start = Clock::now();
  Result<ExecOutput> out =
      ExecOnce(*stub, Input("t", "m", {}), CallContext{.deadline = start + 5s});
  const auto took = Clock::now() - start;
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().Text(), ReceiveTooLargeError(RawH2Peer::kDeclaredLength).Text());
  EXPECT_EQ(out.error().Text(),
            "rpc error: code = ResourceExhausted desc = grpc: received message "
            "larger than max (67108864 vs. 4194304)");
  EXPECT_LT(took, 2s);
  EXPECT_TRUE(testing::Eventually([&] { return !peer.resets().empty(); }, 5s));
  EXPECT_EQ(peer.resets(), std::vector<uint32_t>{0x8});  // CANCEL
  EXPECT_TRUE(cc->Close().ok());
}

}  // namespace
}  // namespace morvalen::server_grpc

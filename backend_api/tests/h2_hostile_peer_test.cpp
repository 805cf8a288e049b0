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

// A backend client with one connection to a raw-frame peer of the given behaviour.
struct PeerClient {
  explicit PeerClient(RawH2Peer::Behaviour behaviour)
      : peer(behaviour),
        cc(MustDial(backend, peer.address())),
        stub(NewMorvalenApiServerClient(cc)) {}

  BackendClient backend;
  RawH2Peer peer;
  std::shared_ptr<ClientConn> cc;
  std::shared_ptr<MorvalenApiServerClient> stub;
};

TEST(H2GoawayTest, ACallWaitingForAConnectionEndsWhenEachGoesAwayUnused) {
  PeerClient c(RawH2Peer::Behaviour::kGoawayAtHello);
  ASSERT_NE(c.cc, nullptr);
  auto done =
      std::async(std::launch::async, [&] { return ExecOnce(*c.stub, Input("t", "m", {})); });
  const bool ended = done.wait_for(10s) == std::future_status::ready;
  if (!ended) {  // ends the call, so that the test itself can end
    EXPECT_TRUE(c.cc->Close().ok());
  }
  ASSERT_TRUE(ended) << "the call has not ended after " << c.peer.connections() << " connections";
  Result<ExecOutput> out = done.get();
  ASSERT_FALSE(out.ok());
  ASSERT_NE(StatusOf(out.error()), nullptr) << out.error().Text();
  EXPECT_EQ(StatusOf(out.error())->code, kUnavailable) << out.error().Text();
  EXPECT_TRUE(c.cc->Close().ok());
}

// With no call at all, a backend that says GOAWAY to every connection at once is dialled again
// with the back-off of a failed attempt (about 1 s, then 1.6 times later), not at once and again;
// the backend counts as unreachable, which is logged once, and calls fail fast meanwhile.
TEST(H2GoawayTest, AConnectionGoneBeforeItServedACallCountsAsAFailedAttempt) {
  LogLines logs;
  PeerClient c(RawH2Peer::Behaviour::kGoawayAtHello);
  ASSERT_NE(c.cc, nullptr);
  std::this_thread::sleep_for(2500ms);
  // Dialled at once, after 0.8-1.2 s and after another 1.28-1.92 s: at most 3 in 2.5 s.
  EXPECT_GE(c.peer.connections(), 2);
  EXPECT_LE(c.peer.connections(), 4);
  EXPECT_EQ(logs.Lines(), std::vector<std::string>{
                              "Backend unreachable: HTTP/2 connection to " + c.peer.address() +
                              " went away (GOAWAY with error code 0) before it had served a call"});
  EXPECT_FALSE(c.backend.Reachable());
  EXPECT_EQ(c.backend.CountTransports().ready, 0);
  Result<ExecOutput> out = ExecOnce(*c.stub, Input("t", "m", {}));
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(StatusOf(out.error())->code, kUnavailable) << out.error().Text();
  EXPECT_TRUE(c.cc->Close().ok());
}

// A call whose stream a GOAWAY refused was never processed: it is sent once more if a connection
// can take it, and otherwise ends with Unavailable naming the GOAWAY, not with a reset that the
// backend never sent.
TEST(H2GoawayTest, ACallRefusedByGoawayEndsUnavailableNamingIt) {
  PeerClient c(RawH2Peer::Behaviour::kGoawayAtRequest);
  ASSERT_NE(c.cc, nullptr);
  Result<ExecOutput> out = ExecOnce(*c.stub, Input("t", "m", {}));
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().Text(), StatusError(kUnavailable, kGoawayRefused).Text());
  EXPECT_GE(c.peer.requests(), 1);
  EXPECT_LE(c.peer.requests(), 2);
  EXPECT_TRUE(c.cc->Close().ok());
}

// A reply whose prefix declares 64 MiB ends the call at once with the receive limit's status, and
// its stream is reset (CANCEL), although the backend keeps the stream open.
TEST(H2ReplyLimitTest, AReplyDeclaringMoreThanTheLimitIsResetAtOnce) {
  PeerClient c(RawH2Peer::Behaviour::kOversizeReply);
  ASSERT_NE(c.cc, nullptr);
  // Without the deadline a call that waits for the rest would wait for good.
  const auto start = Clock::now();
  Result<ExecOutput> out =
      ExecOnce(*c.stub, Input("t", "m", {}), CallContext{.deadline = start + 5s});
  const auto took = Clock::now() - start;
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().Text(), ReceiveTooLargeError(RawH2Peer::kDeclaredLength).Text());
  EXPECT_EQ(out.error().Text(),
            "rpc error: code = ResourceExhausted desc = grpc: received message "
            "larger than max (67108864 vs. 4194304)");
  EXPECT_LT(took, 2s);
  EXPECT_TRUE(testing::Eventually([&] { return !c.peer.resets().empty(); }, 5s));
  EXPECT_EQ(c.peer.resets(), std::vector<uint32_t>{0x8});  // CANCEL
  EXPECT_TRUE(c.cc->Close().ok());
}

}  // namespace
}  // namespace morvalen::server_grpc

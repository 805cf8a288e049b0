// Calls made on an I/O thread whose own backend connections cannot be opened for a reason of this
// process's (here: no descriptor left) go on a shared connection that is open: they succeed, are
// cancelled on the wire where they went, and the failure to open is logged once.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "backend_api/backend_client.h"
#include "backend_api/backend_health.h"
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
using testing::ExecOn;
using testing::ExecOnce;
using testing::Input;
using testing::IoThread;
using testing::LogLines;
using testing::MustDial;

// Holds every descriptor this process may still open, while it lives.
class NoFreeDescriptors {
 public:
  NoFreeDescriptors() {
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fds_.push_back(fd);
  }
  ~NoFreeDescriptors() {
    for (int fd : fds_) ::close(fd);
  }
  NoFreeDescriptors(const NoFreeDescriptors&) = delete;
  NoFreeDescriptors& operator=(const NoFreeDescriptors&) = delete;

 private:
  std::vector<int> fds_;
};

TEST(H2LocalFailureTest, CallsOfAThreadWithoutItsOwnConnectionsGoOnAnOpenOne) {
#if defined(__SANITIZE_ADDRESS__)
  // UBSan (built with ASan here) checks the type of an object before a virtual call by probing
  // its memory through a pipe, and reports a failed probe as a bad object: in a process out of
  // descriptors by design that is a false report. The plain and ThreadSanitizer builds run this.
  GTEST_SKIP() << "UBSan's type checks need free descriptors";
#endif
  LogLines logs;
  RawH2Peer peer(RawH2Peer::Behaviour::kAnswer);
  BackendClient backend;
  std::shared_ptr<ClientConn> cc = MustDial(backend, peer.address());
  ASSERT_NE(cc, nullptr);
  auto stub = NewMorvalenApiServerClient(cc);
  // The shared transport is open, and has proven itself.
  ASSERT_TRUE(ExecOnce(*stub, Input("t", "warm", {})).ok());
  IoThread io;
  {
    // The context's poller and timers exist before the descriptors run out, as the listener's do.
    boost::asio::steady_timer warm(*io.io);
    NoFreeDescriptors none;
    for (int i = 0; i < 3; ++i) {
      Result<ExecOutput> out = ExecOn(io, *stub, Input("t", "m", {})).get();
      ASSERT_TRUE(out.ok()) << out.error().Text();
      EXPECT_EQ(out->result, RawH2Peer::kResult);
    }
    // Calls that went there are cancelled there (the backend sees their streams reset): by their
    // deadline, and by closing the handle.
    peer.SetHolding(true);
    auto expiring = ExecOn(io, *stub, Input("t", "expiring", {}), Clock::now() + 300ms);
    auto closed = ExecOn(io, *stub, Input("t", "closed", {}));
    ASSERT_EQ(expiring.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(expiring.get().error().Text(),
              StatusError(kDeadlineExceeded, kDeadlineExceededDesc).Text());
    ASSERT_TRUE(testing::Eventually([&] { return peer.requests() == 6; }, 10s));
    EXPECT_TRUE(cc->Close().ok());
    ASSERT_EQ(closed.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(closed.get().error().Text(), StatusError(kCanceled, kConnectionClosing).Text());
    EXPECT_TRUE(testing::Eventually([&] { return peer.resets().size() == 2; }, 10s));
    EXPECT_EQ(peer.resets(), (std::vector<uint32_t>{8, 8}));  // CANCEL
  }
  // Everything went on the one connection the shared transport had.
  EXPECT_EQ(peer.connections(), 1);
  size_t not_opened = 0;
  for (const std::string& line : logs.Lines()) {
    not_opened += line == std::string(kBackendConnectionNotOpened) + "socket: Too many open files";
  }
  EXPECT_EQ(not_opened, 1u);
}

}  // namespace
}  // namespace morvalen::server_grpc

// The HTTP/2 client against a peer that goes away the moment it has said hello, on every
// connection: a call waiting for a connection must end all the same.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "backend_api/client.h"
#include "backend_api/status.h"
#include "backend_api/tests/exec_helpers.h"

namespace morvalen::server_grpc {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tcp = asio::ip::tcp;

// Answers every connection with an empty SETTINGS frame and a GOAWAY that admits no stream,
// keeps it open for a while, then closes it without a word more.
class GoawayPeer {
 public:
  GoawayPeer() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this] { serve(); });
  }
  ~GoawayPeer() {
    stop_ = true;
    boost::system::error_code ec;
    acceptor_.close(ec);
    thread_.join();
  }
  std::string address() const {
    return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }
  int connections() const { return connections_; }

 private:
  void serve() {
    static constexpr unsigned char kHello[] = {
        0, 0, 0, 4, 0, 0, 0, 0, 0,                          // SETTINGS, empty
        0, 0, 8, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // GOAWAY: last stream 0, no error
    };
    while (!stop_) {
      boost::system::error_code ec;
      tcp::socket s = acceptor_.accept(ec);
      if (ec) return;
      ++connections_;
      asio::write(s, asio::buffer(kHello), ec);
      std::this_thread::sleep_for(300ms);
      s.close(ec);
    }
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

TEST(H2GoawayTest, ACallWaitingForAConnectionEndsWhenEachGoesAwayUnused) {
  BackendClient backend;
  GoawayPeer peer;
  std::shared_ptr<ClientConn> cc = testing::MustDial(backend, peer.address());
  ASSERT_NE(cc, nullptr);
  auto stub = NewMorvalenApiServerClient(cc);
  auto done = std::async(std::launch::async,
                         [&] { return testing::ExecOnce(*stub, testing::Input("t", "m", {})); });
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

}  // namespace
}  // namespace morvalen::server_grpc

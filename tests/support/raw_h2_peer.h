// RawH2Peer: a hostile HTTP/2 backend for tests, speaking frames written by hand, on 127.0.0.1.
// It answers every connection with its SETTINGS and then misbehaves in one of a few ways (or
// serves plainly), and counts what it saw: connections, request streams, and the RST_STREAM
// frames sent to it.
//
//   RawH2Peer peer(RawH2Peer::Behaviour::kGoawayAtHello);
//   ... Dial(backend, peer.address()) ...
//   EXPECT_LE(peer.connections(), 5);
//
// Frames are written by hand because the misbehaviour is the point: a server library would not
// send a GOAWAY before any stream or a length prefix its message does not keep. No flow control is
// kept: nothing it sends exceeds the default windows.
//
// Thread-safety: the accessors may be called from any thread; the peer serves on a thread of its
// own, which the destructor ends.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace morvalen::testing {

class RawH2Peer {
 public:
  enum class Behaviour {
    // SETTINGS and at once a GOAWAY that admits no stream (last stream id 0).
    kGoawayAtHello,
    // SETTINGS; a GOAWAY that admits no stream once the first request's HEADERS arrive.
    kGoawayAtRequest,
    // SETTINGS; each request answered with status 200 and a message whose length prefix
    // declares 64 MiB, followed by some data and then nothing more: the stream stays open.
    kOversizeReply,
    // A well-behaved backend: each request answered with the result kResult and status OK, or
    // left unanswered while holding (SetHolding).
    kAnswer,
  };
  // The length the oversize reply declares.
  static constexpr uint32_t kDeclaredLength = 64u << 20;
  static constexpr const char* kResult = "raw";

  explicit RawH2Peer(Behaviour behaviour);
  ~RawH2Peer();
  RawH2Peer(const RawH2Peer&) = delete;
  RawH2Peer& operator=(const RawH2Peer&) = delete;

  std::string address() const;  // "127.0.0.1:PORT"
  int connections() const { return connections_.load(); }
  int requests() const { return requests_.load(); }
  // The error codes of the RST_STREAM frames received, in order.
  std::vector<uint32_t> resets() const;
  // kAnswer: requests that arrive from now on are left unanswered (true) or answered (false).
  void SetHolding(bool holding) { holding_ = holding; }

 private:
  void accept();
  // One connection, to its end.
  boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket socket);

  const Behaviour behaviour_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::atomic<int> connections_{0};
  std::atomic<int> requests_{0};
  std::atomic<bool> holding_{false};
  mutable std::mutex mtx_;
  std::vector<uint32_t> resets_;
  std::thread thread_;
};

}  // namespace morvalen::testing

/*
 * Serves HTTP/2 over plain TCP by assembling and parsing frames as byte strings. The constructor
 * queues the accept loop before it starts the one thread that runs the io_context; that loop
 * starts a coroutine per connection. Each connection gathers its replies in one output string and
 * writes it out before the next read, so a single write may carry several frames. The frame
 * builders only return bytes and touch no state. What a test reads from its own thread is kept in
 * atomics or, for the reset codes, under the mutex.
 */
#include "tests/support/raw_h2_peer.h"

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <string_view>

namespace morvalen::testing {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

constexpr uint8_t kData = 0x0, kHeaders = 0x1, kRstStream = 0x3, kSettings = 0x4, kGoaway = 0x7;
constexpr uint8_t kAck = 0x1, kEndStream = 0x1, kEndHeaders = 0x4;
constexpr size_t kPrefaceSize = 24;  // "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
constexpr size_t kMaxFrame = 16384;  // the default SETTINGS_MAX_FRAME_SIZE
// What the oversize reply sends of its message: below the default flow-control windows.
constexpr size_t kOversizeSent = 3 * kMaxFrame;

std::string be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

// Needs four bytes in `s`. The step through uint8_t matters where char is signed: 0xff would
// otherwise widen to 0xffffffff and spoil the other bytes.
uint32_t readBe32(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(s[i])); };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

std::string frameBytes(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload) {
  const auto n = static_cast<uint32_t>(payload.size());
  // The length field has 24 bits, so the top byte of the 32-bit form is dropped: 5 gives 00 00 05.
  std::string f = be32(n).substr(1);
  f += static_cast<char>(type);
  f += static_cast<char>(flags);
  f += be32(stream & 0x7fffffffu);
  f += payload;
  return f;
}

// No stream admitted, no error.
std::string goaway() { return frameBytes(kGoaway, 0, 0, be32(0) + be32(0)); }

// ":status: 200" (static table entry 8) and "content-type: application/grpc" (a literal with the
// static table's name 31, not indexed).
std::string responseHeaders(uint32_t stream) {
  // The literal is split after the escapes because a hex escape takes every hex digit that
  // follows, and "application" starts with one.
  return frameBytes(kHeaders, kEndHeaders, stream,
                    "\x88\x0f\x10\x10"
                    "application/grpc");
}

// The response headers, then a message prefix declaring kDeclaredLength and some of it.
std::string oversizeReply(uint32_t stream) {
  std::string out = responseHeaders(stream);
  // The prefix is a zero byte (not compressed) and the four length bytes. It counts towards
  // kOversizeSent, so 49152 - 5 = 49147 bytes of filler follow.
  std::string message(1, '\0');
  message += be32(RawH2Peer::kDeclaredLength);
  message.resize(kOversizeSent, 'x');
  // Makes three full frames. None carries END_STREAM, which leaves the client waiting for the
  // rest.
  for (size_t at = 0; at < message.size(); at += kMaxFrame) {
    out += frameBytes(kData, 0, stream, std::string_view(message).substr(at, kMaxFrame));
  }
  return out;
}

// The reply of a backend that answers: the response headers, the message (field 1: the result)
// and the trailers with grpc-status 0 (a literal with its own name, not indexed).
std::string answer(uint32_t stream) {
  const std::string result = RawH2Peer::kResult;
  // The length is written as one byte, which holds for results under 128 bytes; "raw" makes a
  // message of 5 bytes.
  const std::string message = "\x0a" + std::string(1, static_cast<char>(result.size())) + result;
  std::string out = responseHeaders(stream);
  out += frameBytes(kData, 0, stream,
                    std::string(1, '\0') + be32(static_cast<uint32_t>(message.size())) + message);
  // The length is given (1 + 1 + 11 + 1 + 1 = 15) because the text starts with a zero byte, where
  // a plain C string would end.
  const std::string trailers(
      "\x00\x0b"
      "grpc-status"
      "\x01"
      "0",
      15);
  out += frameBytes(kHeaders, kEndHeaders | kEndStream, stream, trailers);
  return out;
}

}  // namespace

RawH2Peer::RawH2Peer(Behaviour behaviour)
    : behaviour_(behaviour), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
  // The pending accept gives io_ work; without it run() would return at once and the thread would
  // end.
  accept();
  thread_ = std::thread([this] { io_.run(); });
}

RawH2Peer::~RawH2Peer() {
  // stop() makes run() return even with connections open, and the join comes before the members
  // the thread uses are destroyed.
  io_.stop();
  thread_.join();
}

std::string RawH2Peer::address() const {
  return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
}

std::vector<uint32_t> RawH2Peer::resets() const {
  std::lock_guard lock(mtx_);
  return resets_;
}

void RawH2Peer::accept() {
  asio::co_spawn(
      io_,
      [this]() -> asio::awaitable<void> {
        for (;;) {
          boost::system::error_code ec;
          tcp::socket s =
              co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
          if (ec) co_return;
          ++connections_;
          asio::co_spawn(io_, serve(std::move(s)), asio::detached);
        }
      },
      asio::detached);
}

asio::awaitable<void> RawH2Peer::serve(tcp::socket socket) {
  boost::system::error_code ec;
  // The server's first frame has to be SETTINGS, so it is queued ahead of a GOAWAY.
  std::string out = frameBytes(kSettings, 0, 0, {});
  bool goaway_sent = false;
  if (behaviour_ == Behaviour::kGoawayAtHello) {
    out += goaway();
    goaway_sent = true;
  }
  std::string in;
  bool preface_read = false;
  std::array<char, 16384> buf;
  while (!ec) {
    if (!out.empty()) {
      co_await asio::async_write(socket, asio::buffer(out),
                                 asio::redirect_error(asio::use_awaitable, ec));
      out.clear();
      if (ec) break;
    }
    const size_t n = co_await socket.async_read_some(asio::buffer(buf),
                                                     asio::redirect_error(asio::use_awaitable, ec));
    // After a failed read nothing new is appended, and the loop condition ends the connection.
    in.append(buf.data(), n);
    if (!preface_read) {
      if (in.size() < kPrefaceSize) continue;
      in.erase(0, kPrefaceSize);
      preface_read = true;
    }
    // Every whole frame received: its header is a 24-bit length, type, flags and stream id.
    while (in.size() >= 9) {
      const auto byte = [&](size_t i) { return static_cast<uint8_t>(in[i]); };
      const size_t length = size_t{byte(0)} << 16 | size_t{byte(1)} << 8 | byte(2);
      // An incomplete frame stays in `in` until more arrives; an RST_STREAM, for example, needs 9
      // + 4 bytes.
      if (in.size() < 9 + length) break;
      const uint8_t type = byte(3), flags = byte(4);
      const uint32_t stream = readBe32(std::string_view(in).substr(5, 4)) & 0x7fffffffu;
      const std::string payload = in.substr(9, length);
      in.erase(0, 9 + length);
      // Only a SETTINGS without the ACK flag is acknowledged, since an ACK must not be answered.
      if (type == kSettings && !(flags & kAck)) {
        out += frameBytes(kSettings, kAck, 0, {});
      } else if (type == kRstStream && payload.size() == 4) {
        std::lock_guard lock(mtx_);
        resets_.push_back(readBe32(payload));
      } else if (type == kHeaders) {
        // The header block is not decoded: the stream id is enough to reply, and the reply does
        // not wait for the request's DATA.
        ++requests_;
        if (behaviour_ == Behaviour::kGoawayAtRequest && !goaway_sent) {
          out += goaway();
          goaway_sent = true;
        } else if (behaviour_ == Behaviour::kOversizeReply) {
          out += oversizeReply(stream);
        } else if (behaviour_ == Behaviour::kAnswer && !holding_) {
          out += answer(stream);
        }
      }
    }
  }
}

}  // namespace morvalen::testing

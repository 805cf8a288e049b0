// A raw RFC 6455 client for tests: blocking calls on a plain TCP socket, each bounded by a
// time-out so that a test never hangs on a silent server. It sends exactly what it is told (any
// opcode, FIN and reserved bits, masked or not, any length field, written in pieces if asked) and
// reports what it receives as it came (opcode, FIN, payload, close code and reason), so tests can
// drive a server through valid and invalid traffic alike.
//
//   ws_test::WsTestClient client;
//   ASSERT_TRUE(client.Connect("127.0.0.1", port).ok());
//   Result<ws_test::HttpResponse> answer = client.Handshake("/rpc");
//   ASSERT_TRUE(answer.ok());
//   EXPECT_EQ(answer->status, 101);
//   EXPECT_EQ(answer->Header("Sec-WebSocket-Accept"), client.ExpectedAccept());
//   ASSERT_TRUE(client.SendText(R"({"method":"echo.say","params":["hi"],"id":1})").ok());
//   Result<ws_test::Frame> reply = client.ReadMessage();  // pings and pongs are skipped
//   ASSERT_TRUE(reply.ok());
//   EXPECT_EQ(reply->payload, ...);
//   EXPECT_TRUE(client.ExpectEof().ok());  // the server dropped the connection, no close frame
//
// Failures are Error values: Error::Timeout when the time-out passed first; the text
// "ws_test_client: EOF" (and eof() true) when the server ended the stream; "ws_test_client:
// connection reset" for a reset; other texts for socket errors and malformed server data.
//
// Thread-safety: none; one thread uses a client at a time.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commons/error.h"

namespace morvalen::ws_test {

using Millis = std::chrono::milliseconds;
inline constexpr Millis kDefaultTimeout{5000};

// One frame, to send or as received.
struct Frame {
  bool fin = true;
  uint8_t rsv = 0;     // the reserved bits as a number 0-7: RSV1 = 4, RSV2 = 2, RSV3 = 1
  int opcode = 1;      // 0 continuation, 1 text, 2 binary, 8 close, 9 ping, 10 pong; any 0-15
  bool masked = true;  // clients must mask; clear it to send a forbidden unmasked frame
  std::array<uint8_t, 4> mask{0x37, 0xfa, 0x21, 0x3d};
  std::string payload;
  // Sending only: a length field other than payload.size() (for example one with the top bit
  // set); the payload bytes are sent as they are.
  std::optional<uint64_t> length;
  // Sending only: force the 16-bit (126) or 64-bit (127) length form even for short payloads.
  int length_form = 0;

  // For a close frame: its status code (1005 when the payload has none) and reason.
  int CloseCode() const;
  std::string CloseReason() const;
};

Frame TextFrame(std::string payload, bool fin = true);
Frame BinaryFrame(std::string payload, bool fin = true);
Frame ContinuationFrame(std::string payload, bool fin = true);
Frame PingFrame(std::string payload = {});
Frame PongFrame(std::string payload = {});
Frame CloseFrame(int code, std::string reason = {});
Frame EmptyCloseFrame();

// The wire form of a frame (header, masking key when masked, payload masked when masked).
std::string EncodeFrame(const Frame& frame);

// Takes one frame off the front of `in`, as it came (a masked payload unmasked, `masked` set):
// kFrame with *out filled and its bytes erased, kMore when `in` holds no whole frame yet (nothing
// is taken), kBad for a length no test sends (past 16 GiB). For clients of their own, such as
// the reliability tests' swarm on Asio, as well as ReadFrame.
enum class FrameParse { kFrame, kMore, kBad };
FrameParse ParseFrame(std::string& in, Frame* out);

struct HttpResponse {
  int status = 0;
  std::string head;  // the status line and the headers, through the blank line
  std::vector<std::pair<std::string, std::string>> headers;  // in order, values trimmed
  std::string body;  // Content-Length bytes when the response has that header, else empty

  // The first value of a header (names match regardless of case), or "" when absent.
  std::string Header(std::string_view name) const;
  size_t HeaderCount(std::string_view name) const;
};

struct ConnectOptions {
  // SO_RCVBUF set before connecting (0: the system's). A small buffer and a client that does not
  // read make a server's large write stall.
  int receive_buffer = 0;
  Millis timeout = kDefaultTimeout;
};

class WsTestClient {
 public:
  WsTestClient() = default;
  ~WsTestClient();
  WsTestClient(WsTestClient&& other) noexcept;
  WsTestClient& operator=(WsTestClient&& other) noexcept;
  WsTestClient(const WsTestClient&) = delete;
  WsTestClient& operator=(const WsTestClient&) = delete;

  // host is a name or a numeric address ("127.0.0.1", "::1").
  Error Connect(const std::string& host, uint16_t port, ConnectOptions options = {});

  // ---- HTTP: the opening handshake, standard or hand-made.
  Error SendRaw(std::string_view bytes, Millis timeout = kDefaultTimeout);
  // Reads one response head (and a Content-Length body). Bytes after it (frames that follow a
  // 101) stay buffered for ReadFrame.
  Result<HttpResponse> ReadHttpResponse(Millis timeout = kDefaultTimeout);
  // The standard upgrade request; `extra_headers` are added after the standard ones.
  static std::string UpgradeRequest(
      std::string_view path, std::string_view host, std::string_view key,
      const std::vector<std::pair<std::string, std::string>>& extra_headers = {});
  // Sends the standard upgrade request with a fresh random key and reads the response.
  Result<HttpResponse> Handshake(
      std::string_view path = "/rpc",
      const std::vector<std::pair<std::string, std::string>>& extra_headers = {},
      Millis timeout = kDefaultTimeout);
  // The key of the last Handshake, and the Sec-WebSocket-Accept value that answers it.
  const std::string& key() const { return key_; }
  std::string ExpectedAccept() const;

  // ---- Frames.
  Error SendFrame(const Frame& frame, Millis timeout = kDefaultTimeout);
  // Sends the frame's bytes in writes of `piece` bytes with `pause` between them (header too).
  Error SendFrameInPieces(const Frame& frame, size_t piece, Millis pause = Millis(5),
                          Millis timeout = kDefaultTimeout);
  Error SendText(std::string_view payload);
  Error SendBinary(std::string_view payload);
  Error SendPing(std::string_view payload = {});
  Error SendPong(std::string_view payload = {});
  Error SendClose(int code, std::string_view reason = {});
  Error SendEmptyClose();

  // The next frame exactly as received (control frames included).
  Result<Frame> ReadFrame(Millis timeout = kDefaultTimeout);
  // The next data message with its fragments joined (type of its first frame, fin set); pings
  // and pongs on the way are skipped (and counted), a close frame is returned as it is.
  Result<Frame> ReadMessage(Millis timeout = kDefaultTimeout);
  // Success when the server ends the stream (EOF or reset) without sending anything more;
  // an error when a byte arrives first or the time-out passes.
  Error ExpectEof(Millis timeout = kDefaultTimeout);
  // Pings and pongs skipped by ReadMessage so far.
  int skipped_pings() const { return skipped_pings_; }
  int skipped_pongs() const { return skipped_pongs_; }
  bool eof() const { return eof_; }

  // ---- Ending.
  void ShutdownWrite();  // half-close: the server reads EOF, the client can still read
  void Reset();          // closes with a TCP reset (SO_LINGER 0)
  void Close();
  int fd() const { return fd_; }

 private:
  using Deadline = std::chrono::steady_clock::time_point;
  Error ReadMore(Deadline deadline);
  Error Need(size_t n, Deadline deadline);
  Error WaitFor(short events, Deadline deadline);

  int fd_ = -1;
  std::string host_;
  uint16_t port_ = 0;
  std::string in_;  // received and not yet consumed
  std::string key_;
  bool eof_ = false;
  int skipped_pings_ = 0;
  int skipped_pongs_ = 0;
};

}  // namespace morvalen::ws_test

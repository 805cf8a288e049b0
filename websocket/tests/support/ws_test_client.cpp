#include "websocket/tests/support/ws_test_client.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <thread>

#include "commons/ascii.h"
#include "commons/base64.h"
#include "websocket/accept.h"

namespace morvalen::ws_test {
namespace {

using Clock = std::chrono::steady_clock;

Error TimedOut() { return Error::Timeout("ws_test_client: timed out"); }
Error Eof() { return Error::New("ws_test_client: EOF"); }
// A reset gets a fixed text without the call's name, because ExpectEof recognises it by comparing
// that exact string. Change both together.
Error SysError(const char* what, int err) {
  if (err == ECONNRESET) return Error::New("ws_test_client: connection reset");
  return Error::New(std::string("ws_test_client: ") + what + ": " + std::strerror(err));
}

// Fields not set here, such as the mask and the length override, keep Frame's defaults; a test can
// change them before sending.
Frame MakeFrame(int opcode, std::string payload, bool fin) {
  Frame f;
  f.opcode = opcode;
  f.fin = fin;
  f.payload = std::move(payload);
  return f;
}

// The handshake key has to be 16 bytes before encoding, which gives 24 Base64 characters.
std::string RandomKey() {
  std::random_device rd;
  std::string raw(16, '\0');
  for (char& c : raw) c = static_cast<char>(rd() & 0xff);
  return Base64Encode(raw);
}

bool ParseHead(std::string_view head, HttpResponse* out) {
  size_t line_end = head.find("\r\n");
  std::string_view status_line = head.substr(0, line_end);
  // "HTTP/1.1 101 Switching Protocols"
  size_t sp = status_line.find(' ');
  if (sp == std::string_view::npos || status_line.size() < sp + 4) return false;
  int status = 0;
  for (size_t i = sp + 1; i < sp + 4; ++i) {
    if (status_line[i] < '0' || status_line[i] > '9') return false;
    status = status * 10 + (status_line[i] - '0');
  }
  out->status = status;
  size_t pos = line_end + 2;
  while (pos < head.size()) {
    size_t end = head.find("\r\n", pos);
    if (end == std::string_view::npos || end == pos) break;
    std::string_view line = head.substr(pos, end - pos);
    size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      out->headers.emplace_back(std::string(ascii::TrimBlanks(line.substr(0, colon))),
                                std::string(ascii::TrimBlanks(line.substr(colon + 1))));
    }
    pos = end + 2;
  }
  return true;
}

}  // namespace

// Without room for a code the answer is 1005, meaning none was sent. The casts stop bytes from
// 0x80 up from being sign-extended: 0x03 0xe8 gives 3 * 256 + 232 = 1000. The opcode is not
// checked.
int Frame::CloseCode() const {
  if (payload.size() < 2) return 1005;
  return (static_cast<uint8_t>(payload[0]) << 8) | static_cast<uint8_t>(payload[1]);
}

// The size test also keeps substr(2) from throwing on payloads shorter than two bytes.
std::string Frame::CloseReason() const { return payload.size() > 2 ? payload.substr(2) : ""; }

Frame TextFrame(std::string payload, bool fin) { return MakeFrame(1, std::move(payload), fin); }
Frame BinaryFrame(std::string payload, bool fin) { return MakeFrame(2, std::move(payload), fin); }
// Opcode 0 carries on a message begun by a text or binary frame with fin false; the last piece
// sets fin.
Frame ContinuationFrame(std::string payload, bool fin) {
  return MakeFrame(0, std::move(payload), fin);
}
// The control frame helpers set fin. A test that wants a fragmented one has to clear it on the
// result.
Frame PingFrame(std::string payload) { return MakeFrame(9, std::move(payload), true); }
Frame PongFrame(std::string payload) { return MakeFrame(10, std::move(payload), true); }
// The code is not range-checked, so forbidden codes can be sent; bits above the low 16 are
// dropped. A close without any code needs EmptyCloseFrame.
Frame CloseFrame(int code, std::string reason) {
  std::string payload;
  payload += static_cast<char>((code >> 8) & 0xff);
  payload += static_cast<char>(code & 0xff);
  payload += reason;
  return MakeFrame(8, std::move(payload), true);
}
Frame EmptyCloseFrame() { return MakeFrame(8, {}, true); }

// Writes the frame as described, without validating it. Opcode and rsv are cut to their bit
// widths, but bad combinations go through, so tests can provoke protocol errors.
std::string EncodeFrame(const Frame& frame) {
  std::string out;
  // An explicit length changes only the header. The whole payload is still appended, so the two
  // can disagree.
  const uint64_t length = frame.length.value_or(frame.payload.size());
  // 14 is the longest header: 2 bytes, 8 of length and 4 of mask.
  out.reserve(14 + frame.payload.size());
  // Here rsv is a number from 0 to 7, moved to bits 4 to 6: rsv 4 becomes 0x40.
  out += static_cast<char>((frame.fin ? 0x80 : 0) | ((frame.rsv & 7) << 4) | (frame.opcode & 15));
  const char mask_bit = frame.masked ? static_cast<char>(0x80) : 0;
  int form = frame.length_form;
  // Form 0 picks the shortest encoding: 125 fits the second byte, 126 takes two more bytes, 65536
  // takes eight. Forcing 127 with length 5 writes a needlessly long header on purpose of the
  // caller.
  if (form == 0) form = length < 126 ? 0 : length <= 0xffff ? 126 : 127;
  if (form == 126) {
    out += static_cast<char>(mask_bit | 126);
    out += static_cast<char>((length >> 8) & 0xff);
    out += static_cast<char>(length & 0xff);
  } else if (form == 127) {
    out += static_cast<char>(mask_bit | 127);
    for (int i = 7; i >= 0; --i) out += static_cast<char>((length >> (8 * i)) & 0xff);
  } else {
    out += static_cast<char>(mask_bit | static_cast<char>(length & 0x7f));
  }
  if (frame.masked) {
    for (uint8_t b : frame.mask) out += static_cast<char>(b);
  }
  // The mask index counts from the first payload byte, not from the start of the frame.
  const size_t start = out.size();
  out += frame.payload;
  if (frame.masked) {
    for (size_t i = 0; i < frame.payload.size(); ++i) out[start + i] ^= frame.mask[i & 3];
  }
  return out;
}

FrameParse ParseFrame(std::string& in, Frame* out) {
  if (in.size() < 2) return FrameParse::kMore;
  const auto b0 = static_cast<uint8_t>(in[0]);
  const auto b1 = static_cast<uint8_t>(in[1]);
  const bool masked = (b1 & 0x80) != 0;
  uint64_t length = b1 & 0x7f;
  const size_t extra = length == 126 ? 2 : length == 127 ? 8 : 0;
  size_t header = 2 + extra + (masked ? 4 : 0);
  if (in.size() < header) return FrameParse::kMore;
  if (extra) {
    length = 0;
    for (size_t i = 0; i < extra; ++i) length = (length << 8) | static_cast<uint8_t>(in[2 + i]);
  }
  if (length > (uint64_t{1} << 34)) return FrameParse::kBad;
  if (in.size() - header < length) return FrameParse::kMore;
  out->fin = (b0 & 0x80) != 0;
  out->rsv = (b0 >> 4) & 7;
  out->opcode = b0 & 15;
  out->masked = masked;
  if (masked) {
    for (int i = 0; i < 4; ++i) out->mask[i] = static_cast<uint8_t>(in[header - 4 + i]);
  }
  out->payload.assign(in, header, static_cast<size_t>(length));
  in.erase(0, header + static_cast<size_t>(length));
  if (masked) {
    for (size_t i = 0; i < out->payload.size(); ++i) out->payload[i] ^= out->mask[i & 3];
  }
  return FrameParse::kFrame;
}

std::string HttpResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (ascii::EqualsIgnoreCase(k, name)) return v;
  }
  return "";
}

size_t HttpResponse::HeaderCount(std::string_view name) const {
  return std::count_if(headers.begin(), headers.end(),
                       [&](const auto& h) { return ascii::EqualsIgnoreCase(h.first, name); });
}

WsTestClient::~WsTestClient() { Close(); }

// The assignment starts with Close(), which reads fd_, so a new object must already hold a
// negative fd_.
WsTestClient::WsTestClient(WsTestClient&& other) noexcept { *this = std::move(other); }

WsTestClient& WsTestClient::operator=(WsTestClient&& other) noexcept {
  // Without this check a self-move would close the live socket.
  if (this != &other) {
    Close();
    // Leaving -1 behind passes on ownership: the other object's destructor then has nothing to
    // close.
    fd_ = std::exchange(other.fd_, -1);
    host_ = std::move(other.host_);
    port_ = other.port_;
    in_ = std::move(other.in_);
    key_ = std::move(other.key_);
    eof_ = other.eof_;
    skipped_pings_ = other.skipped_pings_;
    skipped_pongs_ = other.skipped_pongs_;
  }
  return *this;
}

// Drops any earlier connection first, then tries only the first address found. The timeout covers
// the TCP connect, not the name lookup. The skipped ping and pong counters carry over from the
// earlier connection.
Error WsTestClient::Connect(const std::string& host, uint16_t port, ConnectOptions options) {
  Close();
  host_ = host;
  port_ = port;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    return Error::New(std::string("ws_test_client: resolve: ") + ::gai_strerror(rc));
  }
  const addrinfo* ai = found;
  // Non-blocking mode is what makes the deadlines work: send and recv return EAGAIN instead of
  // hanging, and WaitFor does the waiting.
  int fd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    ::freeaddrinfo(found);
    return SysError("socket", errno);
  }
  // Set before connect, because TCP settles its window scaling while connecting. A small buffer
  // makes a sending server stall sooner; zero keeps the system default.
  if (options.receive_buffer > 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &options.receive_buffer, sizeof(int));
  }
  // Turns off Nagle's algorithm, so small writes such as those of SendFrameInPieces are not held
  // back for an acknowledgement.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
  ::freeaddrinfo(found);
  fd_ = fd;
  if (rc != 0 && errno != EINPROGRESS) {
    // Saved first, since closing the socket may overwrite errno.
    const int err = errno;
    Close();
    return SysError("connect", err);
  }
  if (rc != 0) {
    // The connect is still in progress here. The socket turns writable when it ends, well or
    // badly, and SO_ERROR then tells which.
    if (Error e = WaitFor(POLLOUT, Clock::now() + options.timeout); !e.ok()) {
      Close();
      return e;
    }
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) {
      Close();
      return SysError("connect", err);
    }
  }
  return Error{};
}

// The time left is worked out anew on each pass, so signals that interrupt poll don't stretch the
// wait. It is rounded down, so less than a millisecond counts as timed out. Success can also mean
// an error or hang-up on the socket; the caller's next socket call then reports it.
Error WsTestClient::WaitFor(short events, Deadline deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
    if (left <= 0) return TimedOut();
    pollfd p{fd_, events, 0};
    int rc = ::poll(&p, 1, static_cast<int>(left));
    if (rc > 0) return Error{};
    if (rc == 0) return TimedOut();
    if (errno != EINTR) return SysError("poll", errno);
  }
}

// Sends first and waits only when the socket buffer is full, with one deadline for all the bytes.
// After an error part of the data may be out already, so the stream can be left in mid-frame.
Error WsTestClient::SendRaw(std::string_view bytes, Millis timeout) {
  if (fd_ < 0) return Error::New("ws_test_client: not connected");
  const Deadline deadline = Clock::now() + timeout;
  size_t sent = 0;
  while (sent < bytes.size()) {
    // With MSG_NOSIGNAL a closed peer gives EPIPE as an error rather than a SIGPIPE that would
    // kill the test process.
    ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (Error e = WaitFor(POLLOUT, deadline); !e.ok()) return e;
      continue;
    }
    return SysError("send", errno);
  }
  return Error{};
}

// Appends the result of one successful recv, up to 65536 bytes. That may be less than the caller
// needs, so callers loop.
Error WsTestClient::ReadMore(Deadline deadline) {
  if (fd_ < 0) return Error::New("ws_test_client: not connected");
  // End of stream is remembered until Close(), so later reads fail at once. Bytes already in in_
  // can still be used.
  if (eof_) return Eof();
  char chunk[65536];
  for (;;) {
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n > 0) {
      in_.append(chunk, static_cast<size_t>(n));
      return Error{};
    }
    if (n == 0) {
      eof_ = true;
      return Eof();
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (Error e = WaitFor(POLLIN, deadline); !e.ok()) return e;
      continue;
    }
    return SysError("recv", errno);
  }
}

// Consumes nothing. If enough is buffered it succeeds without looking at the socket or the
// deadline; after a failure the bytes stay for a later try.
Error WsTestClient::Need(size_t n, Deadline deadline) {
  while (in_.size() < n) {
    if (Error e = ReadMore(deadline); !e.ok()) return e;
  }
  return Error{};
}

// One deadline covers head and body. Whatever follows them stays in in_.
Result<HttpResponse> WsTestClient::ReadHttpResponse(Millis timeout) {
  const Deadline deadline = Clock::now() + timeout;
  size_t end;
  while ((end = in_.find("\r\n\r\n")) == std::string::npos) {
    if (Error e = ReadMore(deadline); !e.ok()) return e;
  }
  HttpResponse response;
  // The 4 takes in the blank line, so ParseHead finds a CRLF after each line.
  response.head = in_.substr(0, end + 4);
  in_.erase(0, end + 4);
  if (!ParseHead(response.head, &response)) {
    return Error::New("ws_test_client: malformed HTTP response head");
  }
  const std::string length = response.Header("Content-Length");
  // Without Content-Length the body stays empty. After a 101 reply the bytes that follow are
  // already frames.
  if (!length.empty()) {
    const size_t n = std::stoul(length);
    if (Error e = Need(n, deadline); !e.ok()) return e;
    response.body = in_.substr(0, n);
    in_.erase(0, n);
  }
  return response;
}

// Extra headers are added after the fixed ones and never replace them, so repeating a fixed name
// sends it twice.
std::string WsTestClient::UpgradeRequest(
    std::string_view path, std::string_view host, std::string_view key,
    const std::vector<std::pair<std::string, std::string>>& extra_headers) {
  std::string req;
  req.append("GET ").append(path).append(" HTTP/1.1\r\n");
  req.append("Host: ").append(host).append("\r\n");
  req.append("Upgrade: websocket\r\n");
  req.append("Connection: Upgrade\r\n");
  req.append("Sec-WebSocket-Key: ").append(key).append("\r\n");
  req.append("Sec-WebSocket-Version: 13\r\n");
  for (const auto& [name, value] : extra_headers) {
    req.append(name).append(": ").append(value).append("\r\n");
  }
  req.append("\r\n");
  return req;
}

// Succeeds for any status that parses; the caller checks for 101 and compares the accept header
// with ExpectedAccept(). Sending and reading each get the full timeout, so the call can take twice
// as long.
Result<HttpResponse> WsTestClient::Handshake(
    std::string_view path, const std::vector<std::pair<std::string, std::string>>& extra_headers,
    Millis timeout) {
  key_ = RandomKey();
  const std::string host = host_ + ":" + std::to_string(port_);
  if (Error e = SendRaw(UpgradeRequest(path, host, key_, extra_headers), timeout); !e.ok()) {
    return e;
  }
  return ReadHttpResponse(timeout);
}

// Goes by the key of the latest Handshake. It says nothing about a request the test wrote itself
// with SendRaw.
std::string WsTestClient::ExpectedAccept() const { return websocket::ComputeAcceptKey(key_); }

Error WsTestClient::SendFrame(const Frame& frame, Millis timeout) {
  return SendRaw(EncodeFrame(frame), timeout);
}

// Cuts the encoded bytes, header included, so a server has to cope with a header that arrives in
// parts. A masked 5-byte text is 2 + 4 + 5 = 11 bytes, and pieces of 4 go out as 4, 4 and 3. The
// timeout applies to each piece.
Error WsTestClient::SendFrameInPieces(const Frame& frame, size_t piece, Millis pause,
                                      Millis timeout) {
  const std::string bytes = EncodeFrame(frame);
  // A piece of 0 would never advance the loop.
  piece = std::max<size_t>(piece, 1);
  for (size_t pos = 0; pos < bytes.size(); pos += piece) {
    if (pos > 0) std::this_thread::sleep_for(pause);
    if (Error e = SendRaw(std::string_view(bytes).substr(pos, piece), timeout); !e.ok()) return e;
  }
  return Error{};
}

Error WsTestClient::SendText(std::string_view payload) {
  return SendFrame(TextFrame(std::string(payload)));
}
Error WsTestClient::SendBinary(std::string_view payload) {
  return SendFrame(BinaryFrame(std::string(payload)));
}
Error WsTestClient::SendPing(std::string_view payload) {
  return SendFrame(PingFrame(std::string(payload)));
}
Error WsTestClient::SendPong(std::string_view payload) {
  return SendFrame(PongFrame(std::string(payload)));
}
Error WsTestClient::SendClose(int code, std::string_view reason) {
  return SendFrame(CloseFrame(code, std::string(reason)));
}
Error WsTestClient::SendEmptyClose() { return SendFrame(EmptyCloseFrame()); }

Result<Frame> WsTestClient::ReadFrame(Millis timeout) {
  const Deadline deadline = Clock::now() + timeout;
  Frame f;
  for (;;) {
    switch (ParseFrame(in_, &f)) {
      case FrameParse::kFrame:
        return f;
      case FrameParse::kBad:
        return Error::New("ws_test_client: frame length too large");
      case FrameParse::kMore:
        if (Error e = ReadMore(deadline); !e.ok()) return e;
    }
  }
}

// Joins fragments into one frame: text "Hel" without fin and a final "lo" come back as "Hello"
// with opcode 1. Pings and pongs are counted and skipped, and pings get no answer. The order of
// opcodes is not checked.
Result<Frame> WsTestClient::ReadMessage(Millis timeout) {
  const Deadline deadline = Clock::now() + timeout;
  std::optional<Frame> message;
  for (;;) {
    // Each frame gets what is left of the overall time, but at least 1 ms, so the value never
    // drops to zero or below.
    const auto left =
        std::max(Millis(1), std::chrono::duration_cast<Millis>(deadline - Clock::now()));
    Result<Frame> frame = ReadFrame(left);
    if (!frame.ok()) return frame.error();
    if (frame->opcode == 9) {
      ++skipped_pings_;
      continue;
    }
    if (frame->opcode == 10) {
      ++skipped_pongs_;
      continue;
    }
    // A close ends the wait even in the middle of a message; fragments gathered so far are
    // dropped.
    if (frame->opcode == 8) return frame;
    if (!message) {
      message = std::move(*frame);
    } else {
      message->payload += frame->payload;
      message->fin = frame->fin;
    }
    if (message->fin) return *message;
  }
}

// Bytes still unread count as a failure. A reset passes as a close, since TCP may send one when
// the server closes with input it has not read.
Error WsTestClient::ExpectEof(Millis timeout) {
  if (!in_.empty()) return Error::New("ws_test_client: data arrived instead of EOF");
  Error e = ReadMore(Clock::now() + timeout);
  // eof_ is tested before the error, because ReadMore reports the hoped-for end of stream as an
  // error too.
  if (eof_ || e.Text() == "ws_test_client: connection reset") return Error{};
  if (e.ok()) return Error::New("ws_test_client: data arrived instead of EOF");
  return e;
}

// Closes only the sending side: the server sees end of stream, while replies can still be read.
void WsTestClient::ShutdownWrite() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void WsTestClient::Reset() {
  if (fd_ < 0) return;
  // Lingering for zero seconds makes close() discard unsent data and send a reset instead of an
  // orderly end.
  linger l{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  Close();
}

// Can be called repeatedly. Clearing in_ and eof_ keeps a later Connect from reading old bytes or
// an old end of stream. The host, port, key and counters stay.
void WsTestClient::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  in_.clear();
  eof_ = false;
}

}  // namespace morvalen::ws_test

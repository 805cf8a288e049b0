#include "websocket/writer.h"

#include <array>
#include <cstring>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "websocket/frame.h"

namespace morvalen::websocket {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// A close frame that answers the peer or ends the connection gets this long to go out: the
// connection ends right after it, and a peer that does not read misses it.
constexpr auto kCloseAnswerTimeout = std::chrono::seconds(1);

Error CloseSentError() { return Error::New("websocket: close sent"); }
Error WriteTimeoutError() { return Error::Timeout("websocket: write deadline exceeded"); }
Error TurnTimeoutError() { return Error::Timeout("websocket: write timeout"); }

// The status code, then as much of the reason as fits in a control frame.
std::string ClosePayload(int code, std::string_view reason) {
  std::string payload;
  payload.reserve(2 + reason.size());
  payload += static_cast<char>(code >> 8);
  payload += static_cast<char>(code & 0xff);
  payload.append(reason.substr(0, kMaxControlPayload - 2));
  return payload;
}

}  // namespace

FrameWriter::FrameWriter(Stream& stream)
    : stream_(stream), write_deadline_(stream.socket(), [&stream] { stream.CloseSocket(); }) {}

Task<Error> FrameWriter::WriteMessage(int type, std::string_view payload) {
  if (type != TextMessage && type != BinaryMessage) {
    co_return Error::New("websocket: bad data message type");
  }
  co_return co_await WriteFrame(type, payload, {data_write_deadline_, data_write_deadline_}, true);
}

Task<Error> FrameWriter::WriteControl(int type, std::string payload, TimePoint deadline) {
  if (type != CloseMessage && type != PingMessage && type != PongMessage) {
    co_return Error::New("websocket: bad control frame type");
  }
  if (payload.size() > kMaxControlPayload) {
    co_return Error::New("websocket: control frame payload longer than 125 bytes");
  }
  if (deadline != TimePoint{} && deadline <= Clock::now()) co_return TurnTimeoutError();
  // The deadline bounds the wait for the turn. A frame once begun is written whole, however long
  // the peer takes to read it, as one cut off would break the stream: a control frame the peer
  // does not read holds only its turn, until the peer reads or the connection closes.
  co_return co_await WriteFrame(type, payload, {deadline, TimePoint{}}, false);
}

void FrameWriter::SetDataDeadline(TimePoint deadline) {
  data_write_deadline_ = deadline;
  if (data_write_active_) write_deadline_.Set(deadline);
}

// A peer that sends pings and does not read holds up its own reads (its pings wait in the
// kernel's buffers) rather than costing the connection memory or missing a pong.
Task<Error> FrameWriter::AnswerPing(std::string_view payload) {
  Error err = co_await WriteFrame(PongMessage, payload, {}, false);
  if (err.ok() || close_sent_) co_return Error{};
  co_return err;
}

// It gets kCloseAnswerTimeout for its turn and its write.
Task<void> FrameWriter::AnswerClose(int code, std::string_view reason) {
  std::string payload;
  if (code != CloseNoStatusReceived) payload = ClosePayload(code, reason);
  const TimePoint deadline = Clock::now() + kCloseAnswerTimeout;
  static_cast<void>(co_await WriteFrame(CloseMessage, payload, {deadline, deadline}, false));
}

void FrameWriter::Stop() {
  turn_.Shutdown();
  write_deadline_.Stop();
}

// One frame in one gathered write, in the connection's turn. A data write that cannot finish by
// its deadline breaks the connection; a control frame that cannot get its turn is just not sent;
// a write that passes its write deadline closes the socket.
Task<Error> FrameWriter::WriteFrame(int opcode, std::string_view payload, FrameDeadlines deadlines,
                                    bool data) {
  auto self = stream_.Hold();
  if (Error err = WriteRefusal(); !err.ok()) co_return err;
  AsyncMutex::Guard turn = turn_.TryLock();
  if (!turn) turn = co_await turn_.Lock(deadlines.turn);
  switch (turn.status()) {
    case AsyncMutex::Status::kGranted:
      break;
    case AsyncMutex::Status::kTimedOut:
      if (!data) co_return TurnTimeoutError();
      write_error_ = WriteTimeoutError();
      stream_.CloseSocket();
      co_return write_error_;
    case AsyncMutex::Status::kShutDown:
      co_return write_error_.ok() ? ClosedError() : write_error_;
    case AsyncMutex::Status::kCancelled:
      co_return Error::New("websocket: write cancelled");
  }
  // A control frame whose turn came too late is skipped like one that never got it.
  if (!data && deadlines.turn != TimePoint{} && Clock::now() >= deadlines.turn) {
    co_return TurnTimeoutError();
  }
  // The state may have changed while this writer waited.
  if (Error err = WriteRefusal(); !err.ok()) co_return err;
  // The frame's bytes live in this coroutine's frame, not in the connection: most connections
  // are idle most of the time and need none.
  std::array<asio::const_buffer, 2> buffers;
  uint8_t header[kMaxFrameHeaderSize];
  char control[kMaxFrameHeaderSize + kMaxControlPayload];
  if (data) {
    const size_t n = EncodeServerFrameHeader(header, opcode, payload.size());
    buffers = {asio::buffer(header, n), asio::buffer(payload)};
  } else {
    auto* out = reinterpret_cast<uint8_t*>(control);
    const size_t n = EncodeServerFrameHeader(out, opcode, payload.size());
    std::memcpy(control + n, payload.data(), payload.size());
    buffers = {asio::buffer(control, n + payload.size()), asio::const_buffer()};
  }
  if (opcode == CloseMessage) close_sent_ = true;
  data_write_active_ = data;
  write_deadline_.Set(deadlines.write);
  write_deadline_.Begin();
  error_code ec;
  if (!write_deadline_.expired()) {
    co_await asio::async_write(stream_.socket(), buffers,
                               asio::redirect_error(asio::use_awaitable, ec));
  }
  write_deadline_.End();
  data_write_active_ = false;
  if (write_deadline_.expired() || ec) {
    write_error_ = WriteFailure(ec);
    co_return write_error_;
  }
  co_return Error{};
}

Error FrameWriter::WriteRefusal() const {
  if (!write_error_.ok()) return write_error_;
  if (stream_.closed()) return ClosedError();
  if (close_sent_) return CloseSentError();
  return Error();
}

Error FrameWriter::WriteFailure(const error_code& ec) const {
  if (write_deadline_.expired()) return WriteTimeoutError();
  if (stream_.closed()) return ClosedError();
  return SocketFailure("write", ec);
}

}  // namespace morvalen::websocket

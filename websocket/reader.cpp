#include "websocket/reader.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "commons/log/log.h"

namespace morvalen::websocket {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

constexpr int64_t kDefaultBufferSize = 4096;
// A header plus the largest control frame must fit, so control frames are always read in place.
constexpr size_t kMinReadBuffer = 256;

Error ReadTimeoutError() { return Error::Timeout("websocket: read deadline exceeded"); }

size_t ReadBufferCapacity(int64_t hint) {
  if (hint <= 0) hint = kDefaultBufferSize;
  return std::max(static_cast<size_t>(hint), kMinReadBuffer);
}

}  // namespace

FrameReader::FrameReader(Stream& stream, FrameWriter& writer, int64_t read_buffer_size)
    : stream_(stream),
      writer_(writer),
      rbuf_(ReadBufferCapacity(read_buffer_size)),
      read_deadline_(stream.socket(), [&stream] { stream.CloseSocket(); }) {}

Task<Result<std::optional<NextMessage>>> FrameReader::NextUntilIdle() {
  auto self = stream_.Hold();  // the connection outlives a read in progress
  if (!read_error_.ok()) co_return read_error_;
  if (stream_.closed()) {
    read_error_ = ClosedError();
    co_return read_error_;
  }
  ReleaseMessage();
  read_deadline_.Begin();
  if (read_deadline_.expired()) {
    read_deadline_.End();
    read_error_ = ReadTimeoutError();
    co_return read_error_;
  }
  Result<std::optional<NextMessage>> result = co_await ReadNext();
  read_deadline_.End();
  // Whatever failed while the deadline closed the socket failed because of it.
  if (!result.ok() && read_deadline_.expired()) result = ReadTimeoutError();
  if (!result.ok()) read_error_ = result.error();
  co_return result;
}

Task<Result<NextMessage>> FrameReader::Next() {
  auto self = stream_.Hold();
  for (;;) {
    Result<std::optional<NextMessage>> next = co_await NextUntilIdle();
    if (!next.ok()) co_return next.error();
    if (*next) co_return **next;
    BeginWait();
    auto [ec, n] = co_await stream_.socket().async_read_some(WaitBuffer(),
                                                             asio::as_tuple(asio::use_awaitable));
    EndWait(ec, n);
  }
}

void FrameReader::WaitReadable(std::function<void()> resume) {
  BeginWait();
  auto on_read = [this, self = stream_.Hold(), resume = std::move(resume)](const error_code& ec,
                                                                           size_t n) {
    EndWait(ec, n);
    resume();
  };
  stream_.socket().async_read_some(WaitBuffer(), ForLongWait(std::move(on_read)));
}

// With nothing buffered, the read buffer goes back to the thread's pool for the wait: the last
// message handed out in place is gone, as the caller has asked for the next. Bytes still buffered
// would be lost: whoever waits with any has not read what NextUntilIdle gave, which is a fault of
// the caller, not of the peer.
void FrameReader::BeginWait() {
  if (Buffered() != 0) log::Fatal("websocket: a wait for bytes with unread bytes buffered");
  rbeg_ = rend_ = 0;
  rbuf_.Release();
  read_deadline_.Begin();
}

// A buffer is taken only when bytes came. A wait buffer filled to the brim may have left more in
// the socket: as much as the read buffer holds is read on at once, without waiting, so a message
// reads as it did straight into the read buffer (and one over the read limit is refused with the
// socket as empty as before, which keeps its close frame from being lost to a reset).
void FrameReader::EndWait(const error_code& ec, size_t n) {
  read_deadline_.End();
  if (n > 0) {
    rbuf_.Acquire();
    std::memcpy(rbuf_.data(), wait_bytes_, n);
    rend_ = n;
    if (!ec && n == WaitBuffer().size()) ReadOnWithoutWaiting();
  }
  if (ec && read_error_.ok()) read_error_ = ReadFailure(ec);
}

// The socket is Asio's; a read that must not wait is not one of its operations, so it goes to
// the descriptor. Nothing there yet, or the end of the stream, is left to the next read, which
// sees it again; a failure, which the system reports once, is kept for it (TakeDeferredFailure).
void FrameReader::ReadOnWithoutWaiting() {
  for (;;) {
    const ssize_t n = ::recv(stream_.socket().native_handle(), rbuf_.data() + rend_,
                             rbuf_.capacity() - rend_, MSG_DONTWAIT);
    if (n > 0) rend_ += static_cast<size_t>(n);
    if (n >= 0 || errno == EAGAIN || errno == EWOULDBLOCK) return;
    if (errno != EINTR) {
      deferred_failure_ = error_code(errno, boost::system::system_category());
      return;
    }
  }
}

std::optional<Error> FrameReader::TakeDeferredFailure() {
  if (!deferred_failure_) return std::nullopt;
  return ReadFailure(std::exchange(deferred_failure_, error_code{}));
}

// One message, frame by frame. Two places decide about a message before it costs more than a
// header: where it begins, once its first data frame's header is read, and before each data
// frame's payload is read (the read limit). Each runs once for its frame, however often the read
// parks.
Task<Result<std::optional<NextMessage>>> FrameReader::ReadNext() {
  bool in_message = false;
  int type = 0;
  for (;;) {
    std::optional<FrameHeader> parsed = TryParseHeader();
    if (!parsed) {
      // Between messages with nothing buffered: no message yet, and no wait here.
      if (!in_message && Buffered() == 0) {
        if (std::optional<Error> failure = TakeDeferredFailure()) co_return *failure;
        co_return std::nullopt;
      }
      Result<FrameHeader> read = co_await ReadFrameHeader();
      if (!read.ok()) co_return read.error();
      parsed = *read;
    }
    const FrameHeader& header = *parsed;
    if (Error violation = CheckClientFrame(header, in_message); !violation.ok()) {
      co_return co_await FailProtocol(violation);
    }
    if (IsControlOpcode(header.opcode)) {
      if (Error err = co_await HandleControl(header); !err.ok()) co_return err;
      continue;
    }
    if (!in_message) {
      // The message begins: its first header is read, none of its payload.
      type = header.opcode;
    }
    // Before any of this frame's payload is read.
    if (read_limit_ > 0 && message_size_ + header.length > static_cast<uint64_t>(read_limit_)) {
      co_return co_await FailReadLimit();
    }
    // A message's first frame asks the gate, which may hold the read back; only a wait there
    // costs a coroutine.
    if (!in_message && gate_ && !gate_->TryEnter(GateSize(header))) {
      if (Error err = co_await WaitAtGate(header); !err.ok()) co_return err;
    }
    Result<std::optional<std::string_view>> in_place =
        co_await ReadDataPayload(header, !in_message);
    if (!in_place.ok()) co_return in_place.error();
    if (header.fin) {
      NextMessage next;
      next.type = type;
      next.reader.data = in_place->value_or(std::string_view(message_));
      co_return next;
    }
    in_message = true;
  }
}

uint64_t FrameReader::GateSize(const FrameHeader& header) const {
  if (header.fin) return header.length;
  // Without a limit a message could be any size: the gate gives it what it can give one.
  return read_limit_ > 0 ? static_cast<uint64_t>(read_limit_) : UINT64_MAX;
}

Task<Error> FrameReader::WaitAtGate(const FrameHeader& header) {
  // The gate outlives the wait even if a setter replaces it meanwhile.
  const std::shared_ptr<ReadGate> gate = gate_;
  if (co_await gate->Enter(GateSize(header))) co_return Error{};
  co_return ClosedError();
}

Task<Error> FrameReader::Fill(size_t need) {
  rbuf_.Acquire();
  if (Buffered() == 0) rbeg_ = rend_ = 0;
  if (rbuf_.capacity() - rbeg_ < need) {
    std::memmove(rbuf_.data(), rbuf_.data() + rbeg_, Buffered());
    rend_ -= rbeg_;
    rbeg_ = 0;
  }
  while (Buffered() < need) {
    if (std::optional<Error> failure = TakeDeferredFailure()) co_return *failure;
    error_code ec;
    const size_t n = co_await stream_.socket().async_read_some(
        asio::buffer(rbuf_.data() + rend_, rbuf_.capacity() - rend_),
        asio::redirect_error(asio::use_awaitable, ec));
    rend_ += n;
    if (ec) co_return ReadFailure(ec);
  }
  co_return Error{};
}

std::optional<FrameHeader> FrameReader::TryParseHeader() {
  if (Buffered() < 2) return std::nullopt;
  const auto* start = reinterpret_cast<const uint8_t*>(rbuf_.data() + rbeg_);
  if (Buffered() < FrameHeaderSize(start)) return std::nullopt;
  FrameHeader header = DecodeFrameHeader(start);
  rbeg_ += header.size;
  return header;
}

Task<Result<FrameHeader>> FrameReader::ReadFrameHeader() {
  if (Buffered() < 2) {
    if (Error err = co_await Fill(2); !err.ok()) co_return err;
  }
  const auto* start = reinterpret_cast<const uint8_t*>(rbuf_.data() + rbeg_);
  const size_t size = FrameHeaderSize(start);
  if (Buffered() < size) {
    if (Error err = co_await Fill(size); !err.ok()) co_return err;
  }
  FrameHeader header = DecodeFrameHeader(reinterpret_cast<const uint8_t*>(rbuf_.data() + rbeg_));
  rbeg_ += header.size;
  co_return header;
}

Task<Result<std::optional<std::string_view>>> FrameReader::ReadDataPayload(
    const FrameHeader& header, bool single_frame) {
  const uint64_t length = header.length;
  if (single_frame && header.fin && length <= rbuf_.capacity()) {
    if (Buffered() < length) {
      if (Error err = co_await Fill(length); !err.ok()) co_return err;
    }
    char* payload = rbuf_.data() + rbeg_;
    ApplyMask(payload, length, header.mask, 0);
    rbeg_ += length;
    message_size_ = length;
    co_return std::optional<std::string_view>(std::string_view(payload, length));
  }
  uint64_t done = 0;
  while (done < length) {
    const uint64_t remaining = length - done;
    if (Buffered() > 0) {
      const size_t take = static_cast<size_t>(std::min<uint64_t>(remaining, Buffered()));
      const size_t old = message_.size();
      message_.append(rbuf_.data() + rbeg_, take);
      ApplyMask(message_.data() + old, take, header.mask, done);
      rbeg_ += take;
      done += take;
      continue;
    }
    if (remaining < rbuf_.capacity()) {
      if (Error err = co_await Fill(1); !err.ok()) co_return err;
      continue;
    }
    // A long remainder is read straight into the message, which grows with the bytes that have
    // actually arrived rather than with the length the header claims.
    const size_t chunk = static_cast<size_t>(
        std::min<uint64_t>(remaining, std::max(rbuf_.capacity(), message_.size())));
    const size_t old = message_.size();
    message_.resize(old + chunk);
    error_code ec;
    co_await asio::async_read(stream_.socket(), asio::buffer(message_.data() + old, chunk),
                              asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return ReadFailure(ec);
    ApplyMask(message_.data() + old, chunk, header.mask, done);
    done += chunk;
  }
  message_size_ += length;
  co_return std::optional<std::string_view>();
}

Task<Error> FrameReader::HandleControl(const FrameHeader& header) {
  const size_t length = static_cast<size_t>(header.length);  // at most 125, checked
  if (Buffered() < length) {
    if (Error err = co_await Fill(length); !err.ok()) co_return err;
  }
  char* data = rbuf_.data() + rbeg_;
  ApplyMask(data, length, header.mask, 0);
  rbeg_ += length;
  const std::string_view payload(data, length);
  switch (header.opcode) {
    case PingMessage:
      if (ping_handler_) co_return ping_handler_(payload);
      co_return co_await writer_.AnswerPing(payload);
    case PongMessage:
      if (pong_handler_) co_return pong_handler_(payload);
      co_return Error{};
    default:
      co_return co_await HandleClose(payload);
  }
}

Task<Error> FrameReader::HandleClose(std::string_view payload) {
  Result<CloseFrame> frame = ParseClosePayload(payload);
  if (!frame.ok()) co_return co_await FailProtocol(frame.error());
  std::string reason(frame->reason);
  if (close_handler_) {
    if (Error err = close_handler_(frame->code, reason); !err.ok()) co_return err;
  } else {
    // The status code comes back without the reason; no code, an empty close frame.
    co_await writer_.AnswerClose(frame->code, {});
  }
  co_return Error::Close(frame->code, std::move(reason));
}

Task<Error> FrameReader::FailProtocol(const Error& violation) {
  co_await writer_.AnswerClose(CloseProtocolError, violation.Text());
  co_return Error::New("websocket: " + violation.Text());
}

Task<Error> FrameReader::FailReadLimit() {
  co_await writer_.AnswerClose(CloseMessageTooBig, {});
  co_return Error::New("websocket: read limit exceeded");
}

Error FrameReader::ReadFailure(const error_code& ec) const {
  if (read_deadline_.expired()) return ReadTimeoutError();
  if (stream_.closed()) return ClosedError();
  // A clean end of the stream, even in the middle of a frame.
  if (ec == asio::error::eof) return Error::Close(CloseAbnormalClosure, "unexpected EOF");
  return SocketFailure("read", ec);
}

void FrameReader::ReleaseMessage() {
  if (message_.capacity() > rbuf_.capacity()) {
    std::string().swap(message_);
  } else {
    message_.clear();
  }
  message_size_ = 0;
}

}  // namespace morvalen::websocket

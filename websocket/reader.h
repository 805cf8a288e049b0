// reader: the reading side of one connection. Frames are read in chunks of the read buffer size.
// A single-frame message that fits in the read buffer is handed out in place, without copying;
// larger or fragmented messages are gathered in a message buffer that is released again after a
// large message. The read limit is checked on each frame header, before any of its payload is
// read. Control frames are handled inside: pings answered, pongs passed to the pong handler, a
// close frame answered and turned into a close error.
//
// One read path: a read between messages with nothing buffered does not wait, it gives "no
// message yet"; the one wait of an idle connection follows (BeginWait, a read into a small buffer
// inside the reader, EndWait), with a plain handler (WaitReadable, the gateway's read loop) or
// awaited (Next). That wait holds no read buffer: it goes back to its thread's pool before the
// wait (websocket/read_buffer.h), so a connection between messages costs none.
//
// Thread-safety: none; the connection's executor only (Connection posts what other threads ask).
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>

#include "commons/async.h"
#include "commons/error.h"
#include "websocket/connection.h"
#include "websocket/deadline.h"
#include "websocket/frame.h"
#include "websocket/read_buffer.h"
#include "websocket/read_gate.h"
#include "websocket/stream.h"
#include "websocket/writer.h"

namespace morvalen::websocket {

class FrameReader {
 public:
  // `writer` answers pings and close frames.
  FrameReader(Stream& stream, FrameWriter& writer, int64_t read_buffer_size);

  // Must be called once the connection is owned by a shared_ptr, before any other call.
  void BindOwner(std::weak_ptr<void> owner) { read_deadline_.BindOwner(std::move(owner)); }

  // Connection::NextReaderUntilIdle: the next data message, or std::nullopt when none has begun
  // and nothing is buffered.
  Task<Result<std::optional<NextMessage>>> NextUntilIdle();
  // Connection::NextReader: NextUntilIdle, awaiting the idle wait wherever that gives no message.
  Task<Result<NextMessage>> Next();
  // Connection::WaitReadable.
  void WaitReadable(std::function<void()> resume);
  // Connection::ReleaseMessage; also the start of every read. A large message's buffer goes, so
  // idle connections stay small; an ordinary one is kept for the next message.
  void ReleaseMessage();
  // Bytes of read buffer the connection holds now: none while it waits between messages.
  size_t BufferBytesHeld() const { return rbuf_.held() ? rbuf_.capacity() : 0; }

  void SetDeadline(TimePoint deadline) { read_deadline_.Set(deadline); }
  void SetLimit(int64_t limit) { read_limit_ = limit; }
  void SetGate(std::shared_ptr<ReadGate> gate) { gate_ = std::move(gate); }
  void SetPongHandler(PongHandlerFunc handler) { pong_handler_ = std::move(handler); }
  void SetPingHandler(PingHandlerFunc handler) { ping_handler_ = std::move(handler); }
  void SetCloseHandler(CloseHandlerFunc handler) { close_handler_ = std::move(handler); }
  const PongHandlerFunc& pong_handler() const { return pong_handler_; }
  const PingHandlerFunc& ping_handler() const { return ping_handler_; }
  const CloseHandlerFunc& close_handler() const { return close_handler_; }

  // The socket has closed: the read deadline stops, and so does a wait at the gate.
  void Stop() {
    read_deadline_.Stop();
    if (gate_) gate_->Abandon();
  }

 private:
  // The wait for bytes of a connection with nothing buffered between messages, the only wait
  // outside a frame: BeginWait, a read of the socket into WaitBuffer by the caller's means, then
  // EndWait with its outcome, which moves what came into the read buffer. Whatever ended the
  // wait, the next NextUntilIdle reports it.
  void BeginWait();
  boost::asio::mutable_buffer WaitBuffer() {
    return boost::asio::buffer(wait_bytes_, std::min(sizeof wait_bytes_, rbuf_.capacity()));
  }
  void EndWait(const boost::system::error_code& ec, size_t n);
  void ReadOnWithoutWaiting();
  std::optional<Error> TakeDeferredFailure();

  // The frames of one message, from the first header on; std::nullopt where NextUntilIdle gives
  // it.
  Task<Result<std::optional<NextMessage>>> ReadNext();
  // Makes at least `need` (at most the buffer's capacity) unparsed bytes available, waiting
  // inside a frame.
  Task<Error> Fill(size_t need);
  // The next frame's header when the read buffer holds all of it; no coroutine, no waiting.
  std::optional<FrameHeader> TryParseHeader();
  Task<Result<FrameHeader>> ReadFrameHeader();
  // Reads a data frame's payload: in place in the read buffer (returned) for a whole message that
  // fits, else appended to message_ (nullopt).
  Task<Result<std::optional<std::string_view>>> ReadDataPayload(const FrameHeader& header,
                                                                bool single_frame);
  Task<Error> HandleControl(const FrameHeader& header);
  // What the gate is asked for a message that begins with `header`: its length when the frame is
  // final, else the read limit (without one, as much as there is).
  uint64_t GateSize(const FrameHeader& header) const;
  // After the gate said no: waits until it lets the message be read; fails when abandoned.
  Task<Error> WaitAtGate(const FrameHeader& header);
  Task<Error> HandleClose(std::string_view payload);
  Task<Error> FailProtocol(const Error& violation);
  Task<Error> FailReadLimit();
  Error ReadFailure(const boost::system::error_code& ec) const;
  size_t Buffered() const { return rend_ - rbeg_; }

  Stream& stream_;
  FrameWriter& writer_;
  // Bytes [rbeg_, rend_) of rbuf_ are received and not yet parsed.
  ReadBuffer rbuf_;
  size_t rbeg_ = 0;
  size_t rend_ = 0;
  // What the wait between messages reads into: most requests fit whole, so their bytes cost one
  // read of the socket as before; a longer one costs a second read, into the read buffer.
  char wait_bytes_[512];
  boost::system::error_code deferred_failure_;  // what ReadOnWithoutWaiting met, for the next read
  std::string message_;                         // a message that could not be handed out in place
  uint64_t message_size_ = 0;
  int64_t read_limit_ = 0;
  std::shared_ptr<ReadGate> gate_;  // asked before a message's payload is read; may be null
  Error read_error_;                // sticky: every later read fails with it
  OperationDeadline read_deadline_;
  PongHandlerFunc pong_handler_;
  PingHandlerFunc ping_handler_;    // empty: answer with a pong
  CloseHandlerFunc close_handler_;  // empty: echo the status code
};

}  // namespace morvalen::websocket

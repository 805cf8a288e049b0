// writer: the writing side of one connection. Every frame goes out in one gathered write (header
// and payload), after taking the connection's write turn, so pongs, close answers and pings sent by
// other coroutines never interleave with a data message. A frame's deadlines bound its wait for
// the turn and, for data messages and closing frames, its write; once begun, a ping or pong is
// written whole.
//
// Thread-safety: none; the connection's executor only (Connection posts what other threads ask).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "commons/async.h"
#include "commons/async_mutex.h"
#include "commons/error.h"
#include "websocket/deadline.h"
#include "websocket/stream.h"

namespace morvalen::websocket {

class FrameWriter {
 public:
  explicit FrameWriter(Stream& stream);

  // Must be called once the connection is owned by a shared_ptr, before any other call.
  void BindOwner(std::weak_ptr<void> owner) { write_deadline_.BindOwner(std::move(owner)); }

  // Connection::WriteMessage and Connection::WriteControl.
  Task<Error> WriteMessage(int type, std::string_view payload);
  Task<Error> WriteControl(int type, std::string payload, TimePoint deadline);
  // The deadline of the data messages written after it, and of one being written; TimePoint{}
  // clears it.
  void SetDataDeadline(TimePoint deadline);

  // The pong that answers a ping, from inside a read: it waits for its turn and for the peer as
  // long as they take (the read deadline bounds the read that waits for it). A close already sent
  // is no failure.
  Task<Error> AnswerPing(std::string_view payload);
  // The close frame that answers a close or ends the connection, with `code` and `reason` (an
  // empty frame for CloseNoStatusReceived). The read fails right after it, whatever becomes of
  // it, so its outcome decides nothing.
  Task<void> AnswerClose(int code, std::string_view reason);

  // The socket has closed: every wait for the turn fails.
  void Stop();

 private:
  // How long a frame may take: to get its turn, and then to be written (TimePoint{}: no bound).
  struct FrameDeadlines {
    TimePoint turn;
    TimePoint write;
  };
  Task<Error> WriteFrame(int opcode, std::string_view payload, FrameDeadlines deadlines, bool data);
  // Why no frame can be written any more, or success.
  Error WriteRefusal() const;
  Error WriteFailure(const boost::system::error_code& ec) const;

  Stream& stream_;
  AsyncMutex turn_;  // the turn to write: frames go out whole, one at a time
  OperationDeadline write_deadline_;
  TimePoint data_write_deadline_{};
  bool data_write_active_ = false;
  bool close_sent_ = false;
  Error write_error_;  // sticky once a write broke the stream
};

}  // namespace morvalen::websocket

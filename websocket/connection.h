// websocket: the server side of one WebSocket connection (RFC 6455) after the HTTP upgrade.
// NewConnection wraps the upgraded socket; the Connection it returns reads data messages (answering
// pings and close frames itself), writes data messages and control frames one at a time, and
// enforces the read limit and the read and write deadlines.
//
//   std::shared_ptr<Connection> conn = NewConnection(std::move(socket), 4096, 4096);
//   Result<NextMessage> next = co_await conn->NextReader();
//   if (next.ok()) Error err = co_await conn->WriteMessage(TextMessage, "answer");
//
// The gateway's read loop reads without holding a coroutine while the connection idles:
// NextReaderUntilIdle gives std::nullopt where NextReader would wait for bytes between messages,
// and the loop parks in WaitReadable until they come. NextReader is the same read, with that
// wait awaited.
//
// Threading contract: a Connection lives on one executor (the I/O thread that accepted its
// socket), which must run its handlers one at a time. NextReader, WriteMessage and WriteControl
// are coroutines that must be awaited on that executor; one coroutine reads, one writes data
// messages at a time. Close and the setters may be called from any thread: they post onto the
// executor.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "commons/async.h"
#include "commons/error.h"
#include "websocket/frame.h"
#include "websocket/read_gate.h"

namespace morvalen::websocket {

// The payload of one data message. `data` stays valid until the next NextReader call.
struct MessageReader {
  std::string_view data;
};

struct NextMessage {
  int type = 0;  // TextMessage or BinaryMessage
  MessageReader reader;
};

// A whole data message of its own.
struct Message {
  int type = 0;  // TextMessage or BinaryMessage
  std::string data;
};

using PongHandlerFunc = std::function<Error(std::string_view payload)>;
using PingHandlerFunc = std::function<Error(std::string_view payload)>;
using CloseHandlerFunc = std::function<Error(int code, std::string_view text)>;

class Connection {
 public:
  virtual ~Connection() = default;

  // Closes the network connection at once, without a close frame. Any thread.
  virtual Error Close() = 0;
  virtual CloseHandlerFunc CloseHandler() const = 0;
  virtual void EnableWriteCompression(bool enable) = 0;
  virtual boost::asio::ip::tcp::endpoint LocalAddr() const = 0;
  // Waits for the next data message. Control frames are handled inside: a ping is answered with a
  // pong of the same payload (the read goes on once the pong is written, so a peer that does not
  // read holds up its own reads), a pong goes to the pong handler, a close frame is echoed with
  // its status code (or empty) and the read fails with a close error. Read deadline expiry fails
  // with a time-out error; a clean EOF gives the close error 1006 "unexpected EOF".
  virtual Task<Result<NextMessage>> NextReader() = 0;
  // Lets the last message's bytes go before the next NextReader, when they were gathered apart
  // from the read buffer (a big message): its reader's data is invalid afterwards.
  virtual void ReleaseMessage() = 0;
  // For a reader that holds no coroutine while it waits: as NextReader, except that where it would
  // wait for bytes between messages, with nothing buffered, it gives std::nullopt, no message yet.
  // The caller then parks with WaitReadable and calls this again once that calls back.
  virtual Task<Result<std::optional<NextMessage>>> NextReaderUntilIdle() = 0;
  virtual PingHandlerFunc PingHandler() const = 0;
  virtual PongHandlerFunc PongHandler() const = 0;
  // The next data message, copied.
  virtual Task<Result<Message>> ReadMessage() = 0;
  virtual boost::asio::ip::tcp::endpoint RemoteAddr() const = 0;
  virtual void SetCloseHandler(CloseHandlerFunc handler) = 0;
  virtual Error SetCompressionLevel(int level) = 0;
  virtual void SetPingHandler(PingHandlerFunc handler) = 0;
  virtual void SetPongHandler(PongHandlerFunc handler) = 0;
  virtual Error SetReadDeadline(TimePoint deadline) = 0;  // TimePoint{} clears it
  virtual void SetReadLimit(int64_t limit) = 0;           // 0 or less: no limit
  // Asks `gate` before the payload of each data message is read (its frame's length when the
  // first frame is final, else the read limit). Null: nothing is asked.
  virtual void SetReadGate(std::shared_ptr<ReadGate> gate) = 0;
  // The deadline of the data messages written after it; TimePoint{} clears it.
  virtual Error SetWriteDeadline(TimePoint deadline) = 0;
  virtual std::string Subprotocol() const = 0;
  virtual boost::asio::ip::tcp::socket& UnderlyingConn() = 0;
  // Writes one control frame (payload at most 125 bytes), waiting for the turn to write until
  // `deadline`; fails with a time-out when the turn does not come in time, leaving the connection
  // as it was. Once the turn has come the frame is written whole, however long the peer takes.
  virtual Task<Error> WriteControl(int type, std::string payload, TimePoint deadline) = 0;
  // Writes one complete data message as a single final unmasked frame.
  virtual Task<Error> WriteMessage(int type, std::string_view payload) = 0;
  // After NextReaderUntilIdle gave no message, on the executor: waits with a plain handler, not a
  // coroutine, until bytes arrive or the connection fails or closes (the read deadline still
  // applies), then runs `resume` on the executor; whatever ended the wait, the next read reports
  // it. The connection holds no read buffer meanwhile. Only then: a call while bytes are
  // buffered, which that wait would lose, ends the process as the fault of its caller it is.
  virtual void WaitReadable(std::function<void()> resume) = 0;
  // Bytes of read buffer the connection holds now, on the executor: none while it waits between
  // messages.
  virtual size_t ReadBufferBytesHeld() const = 0;
};

// Wraps an upgraded socket. `read_buffer_size` sizes the read buffer; `write_buffer_size` is
// accepted for the upgrade's sake and sizes nothing, as a message is written straight from the
// caller's bytes, in one frame whatever its length.
std::shared_ptr<Connection> NewConnection(boost::asio::ip::tcp::socket socket,
                                          int64_t read_buffer_size, int64_t write_buffer_size);

}  // namespace morvalen::websocket

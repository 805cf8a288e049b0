// The server side of one WebSocket connection (RFC 6455) over an upgraded TCP socket: the
// implementation of Connection behind NewConnection.
//
// Reading: frames are read in chunks of the read buffer size. A single-frame message that fits in
// the read buffer is handed out in place, without copying; larger or fragmented messages are
// gathered in a message buffer that is released again after a large message. An idle connection
// gives its read buffer's pages back after each pong it reads, so it holds little beyond its
// bookkeeping. The read limit is checked on each frame header, before any of its payload is read.
//
// Writing: every frame goes out in one gathered write (header and payload), after taking the
// connection's write turn, so pongs, close answers and pings sent by other coroutines never
// interleave with a data message.
//
// Threading: see Connection. The executor must run its handlers one at a time (an io_context run
// by one thread, or a strand): the reading coroutine, the writing coroutines and the timers share
// state without locks.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "commons/async.h"
#include "commons/error.h"
#include "websocket/connection.h"
#include "websocket/deadline.h"
#include "websocket/frame.h"
#include "websocket/read_buffer.h"
#include "websocket/write_turn.h"

namespace morvalen::server {

class WebsocketConnection : public Connection,
                            public std::enable_shared_from_this<WebsocketConnection> {
 public:
  // Use NewConnection; the object must be owned by a shared_ptr before its first use.
  WebsocketConnection(boost::asio::ip::tcp::socket socket, int64_t read_buffer_size,
                      int64_t write_buffer_size);
  ~WebsocketConnection() override;

  // Connection
  Error Close() override;
  CloseHandlerFunc CloseHandler() const override;
  void EnableWriteCompression(bool enable) override;
  boost::asio::ip::tcp::endpoint LocalAddr() const override;
  Task<Result<NextMessage>> NextReader() override;
  PingHandlerFunc PingHandler() const override;
  PongHandlerFunc PongHandler() const override;
  Task<Result<std::string>> ReadMessage(int* type) override;
  boost::asio::ip::tcp::endpoint RemoteAddr() const override;
  void SetCloseHandler(CloseHandlerFunc handler) override;
  Error SetCompressionLevel(int level) override;
  void SetPingHandler(PingHandlerFunc handler) override;
  void SetPongHandler(PongHandlerFunc handler) override;
  Error SetReadDeadline(TimePoint deadline) override;
  void SetReadLimit(int64_t limit) override;
  Error SetWriteDeadline(TimePoint deadline) override;
  std::string Subprotocol() const override;
  boost::asio::ip::tcp::socket& UnderlyingConn() override;
  Task<Error> WriteControl(int type, std::string payload, TimePoint deadline) override;
  Task<Error> WriteMessage(int type, std::string_view payload) override;

  // WriteControl for threads other than the connection's: runs it on the executor and calls
  // `done` there with its result (`done` may be empty).
  void PostControl(int type, std::string payload, TimePoint deadline,
                   std::function<void(Error)> done);

  // Completes construction once the object is owned by a shared_ptr (NewConnection calls it).
  void Start();

 private:
  // Reading.
  Task<Error> Fill(size_t need);
  Task<Error> WaitWithoutBuffer();
  bool TryParseHeader(websocket::FrameHeader* header);
  Task<Error> ReadFrameHeader(websocket::FrameHeader* header);
  Task<Result<NextMessage>> ReadNext();
  Task<Error> ReadDataPayload(const websocket::FrameHeader& header, bool single_frame,
                              std::string_view* in_place, bool* placed);
  Task<Error> HandleControl(const websocket::FrameHeader& header);
  Task<Error> HandleClose(std::string_view payload);
  Task<Error> FailProtocol(const char* violation);
  Task<Error> FailReadLimit();
  Error ReadFailure(const boost::system::error_code& ec);
  void ReleaseMessageBuffer();
  size_t Buffered() const { return rend_ - rbeg_; }

  // Writing.
  Task<Error> WriteFrame(int opcode, std::string_view payload, TimePoint deadline, bool data);
  Task<Error> AnswerControl(int opcode, std::string_view payload);
  Error WriteFailure(const boost::system::error_code& ec);

  void CloseSocket();
  template <class F>
  void OnExecutor(F&& f);

  boost::asio::ip::tcp::socket socket_;
  // The socket's executor when it is a plain io_context's, to run setters inline on its thread.
  std::optional<boost::asio::io_context::executor_type> io_executor_;
  boost::asio::ip::tcp::endpoint local_;
  boost::asio::ip::tcp::endpoint remote_;

  // Read state. Bytes [rbeg_, rend_) of rbuf_ are received and not yet parsed.
  websocket::ReadBuffer rbuf_;
  size_t rcap_;
  // A pong was read: the connection answers pings, so it may be idle. Its next wait for bytes
  // gives the read buffer's pages back and needs no buffer.
  bool wait_without_buffer_ = false;
  char peeked_ = 0;
  size_t rbeg_ = 0;
  size_t rend_ = 0;
  std::string message_;  // a message that could not be handed out in place
  uint64_t message_size_ = 0;
  int64_t read_limit_ = 0;
  Error read_error_;  // sticky: every later read fails with it
  websocket::OperationDeadline read_deadline_;
  PongHandlerFunc pong_handler_;
  PingHandlerFunc ping_handler_;    // empty: answer with a pong
  CloseHandlerFunc close_handler_;  // empty: echo the status code

  // Write state.
  websocket::WriteTurn turn_;
  websocket::OperationDeadline write_deadline_;
  TimePoint data_write_deadline_{};
  bool data_write_active_ = false;
  bool close_sent_ = false;
  Error write_error_;  // sticky once a write broke the stream
  uint8_t header_[websocket::kMaxFrameHeaderSize];
  char control_[websocket::kMaxFrameHeaderSize + websocket::kMaxControlPayload];

  bool closed_ = false;
};

}  // namespace morvalen::server

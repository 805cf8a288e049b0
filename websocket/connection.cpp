#include "websocket/connection.h"

#include <optional>
#include <utility>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>

#include "websocket/reader.h"
#include "websocket/stream.h"
#include "websocket/writer.h"

namespace morvalen::websocket {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// One connection: the socket, its reader (websocket/reader.h) and its writer
// (websocket/writer.h), and closing. A connection waiting between messages holds no read buffer,
// so it holds little beyond its bookkeeping.
//
// Threading: see Connection. The reading coroutine, the writing coroutines and the timers share
// state without locks, as the executor runs one handler at a time.
class WebsocketConnection final : public Connection,
                                  private Stream,
                                  public std::enable_shared_from_this<WebsocketConnection> {
 public:
  // The object must be owned by a shared_ptr before its first use (NewConnection sees to it).
  WebsocketConnection(boost::asio::ip::tcp::socket socket, int64_t read_buffer_size);

  // Connection
  Error Close() override;
  CloseHandlerFunc CloseHandler() const override { return reader_.close_handler(); }
  void EnableWriteCompression(bool enable) override;
  boost::asio::ip::tcp::endpoint LocalAddr() const override { return local_; }
  // Not coroutines themselves: the reading coroutines are the reader's.
  Task<Result<NextMessage>> NextReader() override { return reader_.Next(); }
  Task<Result<std::optional<NextMessage>>> NextReaderUntilIdle() override {
    return reader_.NextUntilIdle();
  }
  PingHandlerFunc PingHandler() const override { return reader_.ping_handler(); }
  PongHandlerFunc PongHandler() const override { return reader_.pong_handler(); }
  Task<Result<Message>> ReadMessage() override;
  boost::asio::ip::tcp::endpoint RemoteAddr() const override { return remote_; }
  void SetCloseHandler(CloseHandlerFunc handler) override;
  Error SetCompressionLevel(int level) override;
  void SetPingHandler(PingHandlerFunc handler) override;
  void SetPongHandler(PongHandlerFunc handler) override;
  Error SetReadDeadline(TimePoint deadline) override;
  void SetReadLimit(int64_t limit) override;
  void SetReadGate(std::shared_ptr<ReadGate> gate) override;
  Error SetWriteDeadline(TimePoint deadline) override;
  std::string Subprotocol() const override { return std::string(); }
  boost::asio::ip::tcp::socket& UnderlyingConn() override { return socket_; }
  Task<Error> WriteControl(int type, std::string payload, TimePoint deadline) override {
    return writer_.WriteControl(type, std::move(payload), deadline);
  }
  Task<Error> WriteMessage(int type, std::string_view payload) override {
    return writer_.WriteMessage(type, payload);
  }
  void ReleaseMessage() override { reader_.ReleaseMessage(); }
  void WaitReadable(std::function<void()> resume) override {
    reader_.WaitReadable(std::move(resume));
  }
  size_t ReadBufferBytesHeld() const override { return reader_.BufferBytesHeld(); }

  // Completes construction once the object is owned by a shared_ptr (NewConnection calls it).
  void Start();

 private:
  // Stream
  boost::asio::ip::tcp::socket& socket() override { return socket_; }
  bool closed() const override { return closed_; }
  void CloseSocket() override;
  std::shared_ptr<void> Hold() override { return shared_from_this(); }

  template <class F>
  void OnExecutor(F&& f);

  boost::asio::ip::tcp::socket socket_;
  // The socket's executor when it is a plain io_context's, to run setters inline on its thread.
  std::optional<boost::asio::io_context::executor_type> io_executor_;
  boost::asio::ip::tcp::endpoint local_;
  boost::asio::ip::tcp::endpoint remote_;
  bool closed_ = false;
  // After the socket, which they reach through Stream while they are made (their deadlines' timers
  // take its executor); the reader after the writer that answers its control frames.
  FrameWriter writer_;
  FrameReader reader_;
};

}  // namespace

// Writes are gathered straight from the caller's payload, so no write buffer is kept and the
// write buffer size has nothing to size.
std::shared_ptr<Connection> NewConnection(asio::ip::tcp::socket socket, int64_t read_buffer_size,
                                          int64_t /*write_buffer_size*/) {
  auto conn = std::make_shared<WebsocketConnection>(std::move(socket), read_buffer_size);
  conn->Start();
  return conn;
}

WebsocketConnection::WebsocketConnection(asio::ip::tcp::socket socket, int64_t read_buffer_size)
    : socket_(std::move(socket)), writer_(*this), reader_(*this, writer_, read_buffer_size) {
  error_code ec;
  local_ = socket_.local_endpoint(ec);
  remote_ = socket_.remote_endpoint(ec);
  const Executor executor = socket_.get_executor();
  if (const auto* io = executor.target<asio::io_context::executor_type>())
    io_executor_.emplace(*io);
}

void WebsocketConnection::Start() {
  reader_.BindOwner(weak_from_this());
  writer_.BindOwner(weak_from_this());
}

// Runs `f` on the connection's executor: at once when called there, else posted in call order.
template <class F>
void WebsocketConnection::OnExecutor(F&& f) {
  // The read loop and the response writer set deadlines for every message: spare them the
  // handler allocation of a dispatch.
  if (io_executor_ && io_executor_->running_in_this_thread()) {
    f(*this);
    return;
  }
  asio::dispatch(socket_.get_executor(),
                 [self = shared_from_this(), f = std::forward<F>(f)]() mutable { f(*self); });
}

// ---- Closing and settings --------------------------------------------------------------------

void WebsocketConnection::CloseSocket() {
  if (closed_) return;
  closed_ = true;
  error_code ec;
  socket_.close(ec);
  writer_.Stop();
  reader_.Stop();
}

Error WebsocketConnection::Close() {
  OnExecutor([](WebsocketConnection& c) { c.CloseSocket(); });
  return Error{};
}

Error WebsocketConnection::SetReadDeadline(TimePoint deadline) {
  OnExecutor([deadline](WebsocketConnection& c) { c.reader_.SetDeadline(deadline); });
  return Error{};
}

Error WebsocketConnection::SetWriteDeadline(TimePoint deadline) {
  OnExecutor([deadline](WebsocketConnection& c) { c.writer_.SetDataDeadline(deadline); });
  return Error{};
}

void WebsocketConnection::SetReadLimit(int64_t limit) {
  OnExecutor([limit](WebsocketConnection& c) { c.reader_.SetLimit(limit); });
}

void WebsocketConnection::SetReadGate(std::shared_ptr<ReadGate> gate) {
  OnExecutor(
      [g = std::move(gate)](WebsocketConnection& c) mutable { c.reader_.SetGate(std::move(g)); });
}

void WebsocketConnection::SetPongHandler(PongHandlerFunc handler) {
  OnExecutor([h = std::move(handler)](WebsocketConnection& c) mutable {
    c.reader_.SetPongHandler(std::move(h));
  });
}

void WebsocketConnection::SetPingHandler(PingHandlerFunc handler) {
  OnExecutor([h = std::move(handler)](WebsocketConnection& c) mutable {
    c.reader_.SetPingHandler(std::move(h));
  });
}

void WebsocketConnection::SetCloseHandler(CloseHandlerFunc handler) {
  OnExecutor([h = std::move(handler)](WebsocketConnection& c) mutable {
    c.reader_.SetCloseHandler(std::move(h));
  });
}

Task<Result<Message>> WebsocketConnection::ReadMessage() {
  Result<NextMessage> next = co_await NextReader();
  if (!next.ok()) co_return next.error();
  co_return Message{next->type, std::string(next->reader.data)};
}

// Compression is never negotiated, so there is nothing to switch on.
void WebsocketConnection::EnableWriteCompression(bool /*enable*/) {}

Error WebsocketConnection::SetCompressionLevel(int level) {
  if (level < -2 || level > 9) return Error::New("websocket: invalid compression level");
  return Error{};
}

}  // namespace morvalen::websocket

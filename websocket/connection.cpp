#include "websocket/connection.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <utility>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "commons/async_mutex.h"
#include "websocket/deadline.h"
#include "websocket/read_buffer.h"

namespace morvalen::websocket {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

constexpr int64_t kDefaultBufferSize = 4096;
// A header plus the largest control frame must fit, so control frames are always read in place.
constexpr size_t kMinReadBuffer = 256;
// A close frame that answers the peer or ends the connection gets this long to go out: the
// connection ends right after it, and a peer that does not read misses it.
constexpr auto kCloseAnswerTimeout = std::chrono::seconds(1);

Error ClosedError() { return Error::New("websocket: connection closed"); }
Error CloseSentError() { return Error::New("websocket: close sent"); }
Error ReadTimeoutError() { return Error::Timeout("websocket: read deadline exceeded"); }
Error WriteTimeoutError() { return Error::Timeout("websocket: write deadline exceeded"); }
Error TurnTimeoutError() { return Error::Timeout("websocket: write timeout"); }

std::string ClosePayload(int code, std::string_view text) {
  std::string payload;
  payload.reserve(2 + text.size());
  payload += static_cast<char>(code >> 8);
  payload += static_cast<char>(code & 0xff);
  payload.append(text.substr(0, kMaxControlPayload - 2));
  return payload;
}

size_t ReadBufferCapacity(int64_t hint) {
  if (hint <= 0) hint = kDefaultBufferSize;
  return std::max(static_cast<size_t>(hint), kMinReadBuffer);
}

// Reading: frames are read in chunks of the read buffer size. A single-frame message that fits in
// the read buffer is handed out in place, without copying; larger or fragmented messages are
// gathered in a message buffer that is released again after a large message. An idle connection
// gives its read buffer's pages back after each pong it reads, so it holds little beyond its
// bookkeeping. The read limit is checked on each frame header, before any of its payload is read.
//
// Writing: every frame goes out in one gathered write (header and payload), after taking the
// connection's write turn, so pongs, close answers and pings sent by other coroutines never
// interleave with a data message. A frame's deadlines bound its wait for the turn and, for data
// messages and closing frames, its write; once begun, a ping or pong is written whole.
//
// Threading: see Connection. The reading coroutine, the writing coroutines and the timers share
// state without locks, as the executor runs one handler at a time.
class WebsocketConnection : public Connection,
                            public std::enable_shared_from_this<WebsocketConnection> {
 public:
  // The object must be owned by a shared_ptr before its first use (NewConnection sees to it).
  WebsocketConnection(boost::asio::ip::tcp::socket socket, int64_t read_buffer_size,
                      int64_t write_buffer_size);
  ~WebsocketConnection() override;

  // Connection
  Error Close() override;
  CloseHandlerFunc CloseHandler() const override;
  void EnableWriteCompression(bool enable) override;
  boost::asio::ip::tcp::endpoint LocalAddr() const override;
  Task<Result<NextMessage>> NextReader() override;
  Task<Result<NextMessage>> NextReaderUntilIdle() override;
  PingHandlerFunc PingHandler() const override;
  PongHandlerFunc PongHandler() const override;
  Task<Result<Message>> ReadMessage() override;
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
  void ReleaseMessage() override { ReleaseMessageBuffer(); }
  void WaitReadable(std::function<void()> resume) override;

  // Completes construction once the object is owned by a shared_ptr (NewConnection calls it).
  void Start();

 private:
  // Reading.
  // NextReader, or with `until_idle` NextReaderUntilIdle.
  Task<Result<NextMessage>> AwaitMessage(bool until_idle);
  Task<Error> Fill(size_t need);
  Task<Error> WaitWithoutBuffer();
  // The next frame's header when the read buffer holds all of it; no coroutine, no waiting.
  std::optional<FrameHeader> TryParseHeader();
  Task<Result<FrameHeader>> ReadFrameHeader();
  // The next data message; or, when a pong between messages left nothing buffered, a message of
  // type NoMessage, so that the caller waits for the next bytes without this frame. `park`: also
  // when nothing is buffered before a message, for a caller that waits without any frame.
  Task<Result<NextMessage>> ReadNext(bool park);
  // Reads a data frame's payload: in place in the read buffer (returned) for a whole message that
  // fits, else appended to message_ (nullopt).
  Task<Result<std::optional<std::string_view>>> ReadDataPayload(const FrameHeader& header,
                                                                bool single_frame);
  Task<Error> HandleControl(const FrameHeader& header);
  Task<Error> HandleClose(std::string_view payload);
  Task<Error> FailProtocol(const Error& violation);
  Task<Error> FailReadLimit();
  Error ReadFailure(const boost::system::error_code& ec);
  void ReleaseMessageBuffer();
  size_t Buffered() const { return rend_ - rbeg_; }

  // Writing.
  // How long a frame may take: to get its turn, and then to be written (TimePoint{}: no bound).
  struct FrameDeadlines {
    TimePoint turn;
    TimePoint write;
  };
  Task<Error> WriteFrame(int opcode, std::string_view payload, FrameDeadlines deadlines, bool data);
  Task<Error> AnswerPing(std::string_view payload);
  Task<void> AnswerClose(std::string_view payload);
  Error WriteRefusal() const;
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
  ReadBuffer rbuf_;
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
  OperationDeadline read_deadline_;
  PongHandlerFunc pong_handler_;
  PingHandlerFunc ping_handler_;    // empty: answer with a pong
  CloseHandlerFunc close_handler_;  // empty: echo the status code

  // Write state.
  AsyncMutex turn_;  // the turn to write: frames go out whole, one at a time
  OperationDeadline write_deadline_;
  TimePoint data_write_deadline_{};
  bool data_write_active_ = false;
  bool close_sent_ = false;
  Error write_error_;  // sticky once a write broke the stream

  bool closed_ = false;
};

}  // namespace

bool IsUnexpectedCloseError(const Error& err, std::initializer_list<int> expected) {
  if (!err.IsClose()) return false;
  return std::find(expected.begin(), expected.end(), err.CloseCode()) == expected.end();
}

std::shared_ptr<Connection> NewConnection(asio::ip::tcp::socket socket, int64_t read_buffer_size,
                                          int64_t write_buffer_size) {
  auto conn =
      std::make_shared<WebsocketConnection>(std::move(socket), read_buffer_size, write_buffer_size);
  conn->Start();
  return conn;
}

// Writes are gathered straight from the caller's payload, so no write buffer is kept and the
// write buffer size has nothing to size.
WebsocketConnection::WebsocketConnection(asio::ip::tcp::socket socket, int64_t read_buffer_size,
                                         int64_t /*write_buffer_size*/)
    : socket_(std::move(socket)),
      rbuf_(ReadBufferCapacity(read_buffer_size)),
      rcap_(rbuf_.capacity()),
      read_deadline_(socket_, [this] { CloseSocket(); }),
      write_deadline_(socket_, [this] { CloseSocket(); }) {
  error_code ec;
  local_ = socket_.local_endpoint(ec);
  remote_ = socket_.remote_endpoint(ec);
  const Executor executor = socket_.get_executor();
  if (const auto* io = executor.target<asio::io_context::executor_type>())
    io_executor_.emplace(*io);
}

WebsocketConnection::~WebsocketConnection() = default;

void WebsocketConnection::Start() {
  read_deadline_.BindOwner(weak_from_this());
  write_deadline_.BindOwner(weak_from_this());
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

// ---- Reading ---------------------------------------------------------------------------------

// Not coroutines themselves: the reading coroutine is AwaitMessage's alone.
Task<Result<NextMessage>> WebsocketConnection::NextReader() { return AwaitMessage(false); }
Task<Result<NextMessage>> WebsocketConnection::NextReaderUntilIdle() { return AwaitMessage(true); }

Task<Result<NextMessage>> WebsocketConnection::AwaitMessage(bool until_idle) {
  auto self = shared_from_this();  // the connection outlives a read in progress
  if (!read_error_.ok()) co_return read_error_;
  if (closed_) {
    read_error_ = ClosedError();
    co_return read_error_;
  }
  ReleaseMessageBuffer();
  read_deadline_.Begin();
  if (read_deadline_.expired()) {
    read_deadline_.End();
    read_error_ = ReadTimeoutError();
    co_return read_error_;
  }
  Result<NextMessage> result = NextMessage{};
  // ReadNext hands back a message of type NoMessage when a pong left the connection idle between
  // messages: the wait for the next bytes then happens here, with no frame of ReadNext, Fill and
  // their helpers held while the connection idles; until_idle, the caller waits in WaitReadable.
  for (;;) {
    if (!until_idle && wait_without_buffer_ && Buffered() == 0) {
      wait_without_buffer_ = false;
      rbeg_ = rend_ = 0;
      rbuf_.ReleasePages();
      error_code ec;
      co_await socket_.async_receive(asio::buffer(&peeked_, 1), asio::socket_base::message_peek,
                                     asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        result = ReadFailure(ec);
        break;
      }
    }
    result = co_await ReadNext(until_idle);
    if (until_idle || !result.ok() || result->type != NoMessage) break;
  }
  read_deadline_.End();
  // Whatever failed while the deadline closed the socket failed because of it.
  if (!result.ok() && read_deadline_.expired()) result = ReadTimeoutError();
  if (!result.ok()) read_error_ = result.error();
  co_return result;
}

// Nothing is buffered when NextReaderUntilIdle gives NoMessage. The read goes straight into the
// read buffer: a pending read holds no page of it, so after a pong its pages can go back first.
void WebsocketConnection::WaitReadable(std::function<void()> resume) {
  rbeg_ = rend_ = 0;
  if (wait_without_buffer_) {
    wait_without_buffer_ = false;
    rbuf_.ReleasePages();
  }
  read_deadline_.Begin();
  auto on_read = [self = shared_from_this(), resume = std::move(resume)](const error_code& ec,
                                                                         size_t n) {
    self->read_deadline_.End();
    self->rend_ += n;
    if (ec && self->read_error_.ok()) self->read_error_ = self->ReadFailure(ec);
    resume();
  };
  socket_.async_read_some(asio::buffer(rbuf_.data(), rcap_), ForLongWait(std::move(on_read)));
}

Task<Result<NextMessage>> WebsocketConnection::ReadNext(bool park) {
  bool in_message = false;
  int type = 0;
  for (;;) {
    std::optional<FrameHeader> parsed = TryParseHeader();
    if (!parsed) {
      if (park && !in_message && Buffered() == 0) co_return NextMessage{};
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
      if (!in_message && wait_without_buffer_ && Buffered() == 0) co_return NextMessage{};
      continue;
    }
    if (read_limit_ > 0 && message_size_ + header.length > static_cast<uint64_t>(read_limit_)) {
      co_return co_await FailReadLimit();
    }
    if (!in_message) type = header.opcode;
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

// Makes at least `need` (at most rcap_) unparsed bytes available in the read buffer.
Task<Error> WebsocketConnection::Fill(size_t need) {
  if (Buffered() == 0) rbeg_ = rend_ = 0;
  if (rcap_ - rbeg_ < need) {
    std::memmove(rbuf_.data(), rbuf_.data() + rbeg_, Buffered());
    rend_ -= rbeg_;
    rbeg_ = 0;
  }
  while (Buffered() < need) {
    error_code ec;
    if (wait_without_buffer_ && rend_ == 0) {
      wait_without_buffer_ = false;
      if (Error err = co_await WaitWithoutBuffer(); !err.ok()) co_return err;
    }
    const size_t n =
        co_await socket_.async_read_some(asio::buffer(rbuf_.data() + rend_, rcap_ - rend_),
                                         asio::redirect_error(asio::use_awaitable, ec));
    rend_ += n;
    if (ec) co_return ReadFailure(ec);
  }
  co_return Error{};
}

// Nothing in the buffer is needed any more: its pages go back while the connection waits for a
// byte it only peeks at, so no pending read refers to them. (Between messages NextReader does the
// same itself.)
Task<Error> WebsocketConnection::WaitWithoutBuffer() {
  rbuf_.ReleasePages();
  error_code ec;
  co_await socket_.async_receive(asio::buffer(&peeked_, 1), asio::socket_base::message_peek,
                                 asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return ReadFailure(ec);
  co_return Error{};
}

std::optional<FrameHeader> WebsocketConnection::TryParseHeader() {
  if (Buffered() < 2) return std::nullopt;
  const auto* start = reinterpret_cast<const uint8_t*>(rbuf_.data() + rbeg_);
  if (Buffered() < FrameHeaderSize(start)) return std::nullopt;
  FrameHeader header = DecodeFrameHeader(start);
  rbeg_ += header.size;
  return header;
}

Task<Result<FrameHeader>> WebsocketConnection::ReadFrameHeader() {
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

Task<Result<std::optional<std::string_view>>> WebsocketConnection::ReadDataPayload(
    const FrameHeader& header, bool single_frame) {
  const uint64_t length = header.length;
  if (single_frame && header.fin && length <= rcap_) {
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
    if (remaining < rcap_) {
      if (Error err = co_await Fill(1); !err.ok()) co_return err;
      continue;
    }
    // A long remainder is read straight into the message, which grows with the bytes that have
    // actually arrived rather than with the length the header claims.
    const size_t chunk =
        static_cast<size_t>(std::min<uint64_t>(remaining, std::max(rcap_, message_.size())));
    const size_t old = message_.size();
    message_.resize(old + chunk);
    error_code ec;
    co_await asio::async_read(socket_, asio::buffer(message_.data() + old, chunk),
                              asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return ReadFailure(ec);
    ApplyMask(message_.data() + old, chunk, header.mask, done);
    done += chunk;
  }
  message_size_ += length;
  co_return std::optional<std::string_view>();
}

Task<Error> WebsocketConnection::HandleControl(const FrameHeader& header) {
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
      co_return co_await AnswerPing(payload);
    case PongMessage:
      wait_without_buffer_ = true;
      if (pong_handler_) co_return pong_handler_(payload);
      co_return Error{};
    default:
      co_return co_await HandleClose(payload);
  }
}

Task<Error> WebsocketConnection::HandleClose(std::string_view payload) {
  Result<CloseFrame> frame = ParseClosePayload(payload);
  if (!frame.ok()) co_return co_await FailProtocol(frame.error());
  std::string reason(frame->reason);
  if (close_handler_) {
    if (Error err = close_handler_(frame->code, reason); !err.ok()) co_return err;
  } else {
    // The status code comes back without the reason; no code, an empty close frame.
    std::string echo;
    if (frame->code != CloseNoStatusReceived) echo = ClosePayload(frame->code, {});
    co_await AnswerClose(echo);
  }
  co_return Error::Close(frame->code, std::move(reason));
}

Task<Error> WebsocketConnection::FailProtocol(const Error& violation) {
  co_await AnswerClose(ClosePayload(CloseProtocolError, violation.Text()));
  co_return Error::New("websocket: " + violation.Text());
}

Task<Error> WebsocketConnection::FailReadLimit() {
  co_await AnswerClose(ClosePayload(CloseMessageTooBig, {}));
  co_return Error::New("websocket: read limit exceeded");
}

Error WebsocketConnection::ReadFailure(const error_code& ec) {
  if (read_deadline_.expired()) return ReadTimeoutError();
  if (closed_) return ClosedError();
  // A clean end of the stream, even in the middle of a frame.
  if (ec == asio::error::eof) return Error::Close(CloseAbnormalClosure, "unexpected EOF");
  if (ec == asio::error::operation_aborted) return Error::New("websocket: read cancelled");
  return Error::New("websocket: read: " + ec.message());
}

// A large message's buffer goes once the message has been handed on, so idle connections stay
// small; an ordinary one is kept for the next message.
void WebsocketConnection::ReleaseMessageBuffer() {
  if (message_.capacity() > rcap_) {
    std::string().swap(message_);
  } else {
    message_.clear();
  }
  message_size_ = 0;
}

// ---- Writing ---------------------------------------------------------------------------------

Task<Error> WebsocketConnection::WriteMessage(int type, std::string_view payload) {
  if (type != TextMessage && type != BinaryMessage) {
    co_return Error::New("websocket: bad data message type");
  }
  co_return co_await WriteFrame(type, payload, {data_write_deadline_, data_write_deadline_}, true);
}

Task<Error> WebsocketConnection::WriteControl(int type, std::string payload, TimePoint deadline) {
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

// Answers a ping from inside a read. The pong waits for its turn and for the peer as long as they
// take, and the read waits with it, so a peer that sends pings and does not read holds up its
// own reads (its pings wait in the kernel's buffers) rather than costing the connection memory or
// missing a pong. The read deadline, when one is set, bounds the wait. A close already sent is no
// reason to fail the read.
Task<Error> WebsocketConnection::AnswerPing(std::string_view payload) {
  Error err = co_await WriteFrame(PongMessage, payload, {}, false);
  if (err.ok() || close_sent_) co_return Error{};
  co_return err;
}

// The close frame that answers a close or ends the connection: the read fails right after it,
// whatever becomes of the answer, so its outcome decides nothing. It gets kCloseAnswerTimeout for
// its turn and its write.
Task<void> WebsocketConnection::AnswerClose(std::string_view payload) {
  const TimePoint deadline = Clock::now() + kCloseAnswerTimeout;
  static_cast<void>(co_await WriteFrame(CloseMessage, payload, {deadline, deadline}, false));
}

// One frame in one gathered write, in the connection's turn. A data write that cannot finish by
// its deadline breaks the connection; a control frame that cannot get its turn is just not sent;
// a write that passes its write deadline closes the socket.
Task<Error> WebsocketConnection::WriteFrame(int opcode, std::string_view payload,
                                            FrameDeadlines deadlines, bool data) {
  auto self = shared_from_this();
  if (Error err = WriteRefusal(); !err.ok()) co_return err;
  AsyncMutex::Guard turn = turn_.TryLock();
  if (!turn) turn = co_await turn_.Lock(deadlines.turn);
  switch (turn.status()) {
    case AsyncMutex::Status::kGranted:
      break;
    case AsyncMutex::Status::kTimedOut:
      if (!data) co_return TurnTimeoutError();
      write_error_ = WriteTimeoutError();
      CloseSocket();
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
    co_await asio::async_write(socket_, buffers, asio::redirect_error(asio::use_awaitable, ec));
  }
  write_deadline_.End();
  data_write_active_ = false;
  if (write_deadline_.expired() || ec) {
    write_error_ = WriteFailure(ec);
    co_return write_error_;
  }
  co_return Error{};
}

// Why no frame can be written any more, or success.
Error WebsocketConnection::WriteRefusal() const {
  if (!write_error_.ok()) return write_error_;
  if (closed_) return ClosedError();
  if (close_sent_) return CloseSentError();
  return Error();
}

Error WebsocketConnection::WriteFailure(const error_code& ec) {
  if (write_deadline_.expired()) return WriteTimeoutError();
  if (closed_) return ClosedError();
  if (ec == asio::error::operation_aborted) return Error::New("websocket: write cancelled");
  return Error::New("websocket: write: " + ec.message());
}

// ---- Closing and settings --------------------------------------------------------------------

void WebsocketConnection::CloseSocket() {
  if (closed_) return;
  closed_ = true;
  error_code ec;
  socket_.close(ec);
  turn_.Shutdown();
  read_deadline_.Stop();
  write_deadline_.Stop();
}

Error WebsocketConnection::Close() {
  OnExecutor([](WebsocketConnection& c) { c.CloseSocket(); });
  return Error{};
}

Error WebsocketConnection::SetReadDeadline(TimePoint deadline) {
  OnExecutor([deadline](WebsocketConnection& c) { c.read_deadline_.Set(deadline); });
  return Error{};
}

Error WebsocketConnection::SetWriteDeadline(TimePoint deadline) {
  OnExecutor([deadline](WebsocketConnection& c) {
    c.data_write_deadline_ = deadline;
    if (c.data_write_active_) c.write_deadline_.Set(deadline);
  });
  return Error{};
}

void WebsocketConnection::SetReadLimit(int64_t limit) {
  OnExecutor([limit](WebsocketConnection& c) { c.read_limit_ = limit; });
}

void WebsocketConnection::SetPongHandler(PongHandlerFunc handler) {
  OnExecutor(
      [h = std::move(handler)](WebsocketConnection& c) mutable { c.pong_handler_ = std::move(h); });
}

void WebsocketConnection::SetPingHandler(PingHandlerFunc handler) {
  OnExecutor(
      [h = std::move(handler)](WebsocketConnection& c) mutable { c.ping_handler_ = std::move(h); });
}

void WebsocketConnection::SetCloseHandler(CloseHandlerFunc handler) {
  OnExecutor([h = std::move(handler)](WebsocketConnection& c) mutable {
    c.close_handler_ = std::move(h);
  });
}

Task<Result<Message>> WebsocketConnection::ReadMessage() {
  Result<NextMessage> next = co_await NextReader();
  if (!next.ok()) co_return next.error();
  co_return Message{next->type, std::string(next->reader.data)};
}

CloseHandlerFunc WebsocketConnection::CloseHandler() const { return close_handler_; }
PingHandlerFunc WebsocketConnection::PingHandler() const { return ping_handler_; }
PongHandlerFunc WebsocketConnection::PongHandler() const { return pong_handler_; }

// Compression is never negotiated, so there is nothing to switch on.
void WebsocketConnection::EnableWriteCompression(bool /*enable*/) {}

Error WebsocketConnection::SetCompressionLevel(int level) {
  if (level < -2 || level > 9) return Error::New("websocket: invalid compression level");
  return Error{};
}

asio::ip::tcp::endpoint WebsocketConnection::LocalAddr() const { return local_; }
asio::ip::tcp::endpoint WebsocketConnection::RemoteAddr() const { return remote_; }
std::string WebsocketConnection::Subprotocol() const { return std::string(); }
asio::ip::tcp::socket& WebsocketConnection::UnderlyingConn() { return socket_; }

}  // namespace morvalen::websocket

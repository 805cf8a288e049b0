#include "backend_api/h2/h2_connection.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <string_view>
#include <utility>

#include "backend_api/status.h"
#include "backend_api/trace.h"

namespace morvalen::server_grpc {
namespace {

namespace asio = boost::asio;

// Big replies must not wait for window updates: a stream takes a whole message at once and the
// connection several of them.
constexpr int32_t kStreamWindow = 8 * 1024 * 1024;
constexpr int32_t kConnectionWindow = 16 * 1024 * 1024;
// What one write to the socket carries at most (and a little more: the frame that crosses it).
// nghttp2 produces a big request's DATA frames as fast as it is asked for them; written in turns,
// they never stand in a second whole copy of the message.
constexpr size_t kWriteBatch = 64 * 1024;

// nghttp2 copies the values; the names are constants it may keep pointing at.
nghttp2_nv header(std::string_view name, std::string_view value) {
  return {reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
          NGHTTP2_NV_FLAG_NO_COPY_NAME};
}

nghttp2_session_callbacks* makeCallbacks(nghttp2_on_header_callback on_header,
                                         nghttp2_on_frame_recv_callback on_frame,
                                         nghttp2_on_data_chunk_recv_callback on_data,
                                         nghttp2_on_stream_close_callback on_close) {
  nghttp2_session_callbacks* cbs = nullptr;
  if (nghttp2_session_callbacks_new(&cbs) != 0) return nullptr;
  nghttp2_session_callbacks_set_on_header_callback(cbs, on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, on_frame);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, on_data);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, on_close);
  return cbs;
}

// The reply message of a stream that ended with status OK, taken out of `data`.
Result<std::string> replyMessage(std::string& data, uint64_t data_bytes, int64_t& reply_bytes) {
  if (data_bytes < static_cast<uint64_t>(kMessagePrefixSize)) {
    return StatusError(kInternal, "grpc: no reply message received");
  }
  const auto* p = reinterpret_cast<const uint8_t*>(data.data());
  int64_t size = static_cast<int64_t>(uint32_t{p[1]} << 24 | uint32_t{p[2]} << 16 |
                                      uint32_t{p[3]} << 8 | uint32_t{p[4]});
  reply_bytes = size;
  // The receive limit first, as when the prefix alone ended the stream (onDataChunk).
  if (size > kMaxMessageSize) return ReceiveTooLargeError(size);
  if (p[0] != 0) {
    return StatusError(kInternal, "grpc: compressed flag set with identity or empty encoding");
  }
  if (data_bytes != static_cast<uint64_t>(size + kMessagePrefixSize)) {
    return StatusError(kInternal, "grpc: the reply is not exactly one message");
  }
  // In place: the message moves down over its prefix.
  data.erase(0, static_cast<size_t>(kMessagePrefixSize));
  return std::move(data);
}

// The length a gRPC message's prefix gives, once `data` holds the prefix.
size_t prefixedLength(const std::string& data) {
  const auto* p = reinterpret_cast<const uint8_t*>(data.data());
  return size_t{p[1]} << 24 | size_t{p[2]} << 16 | size_t{p[3]} << 8 | size_t{p[4]};
}

}  // namespace

H2Connection::H2Connection(H2Socket socket, H2Strand strand, std::string authority,
                           H2ConnectionOwner* owner)
    : socket_(std::move(socket)),
      strand_(std::move(strand)),
      authority_(std::move(authority)),
      owner_(owner) {}

H2Connection::~H2Connection() {
  if (session_) nghttp2_session_del(session_);
}

bool H2Connection::Start(const std::string& early) {
  nghttp2_session_callbacks* cbs = makeCallbacks(onHeader, onFrameRecv, onDataChunk, onStreamClose);
  if (!cbs) return false;
  int rv = nghttp2_session_client_new(&session_, cbs, this);
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) return false;
  nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(kStreamWindow)},
  };
  if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, 2) != 0) return false;
  if (nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow)) {
    return false;
  }
  // A unix socket has no delay to switch off; the option fails there, harmlessly.
  boost::system::error_code ec;
  socket_.set_option(asio::ip::tcp::no_delay(true), ec);
  if (!early.empty()) {
    auto* data = reinterpret_cast<const uint8_t*>(early.data());
    if (nghttp2_session_mem_recv(session_, data, early.size()) < 0) return false;
    afterInput();
  }
  flush();
  readLoop();
  return true;
}

bool H2Connection::HasRoom() const {
  if (phase_ != Phase::kReady) return false;
  uint32_t limit =
      nghttp2_session_get_remote_settings(session_, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS);
  return streams_.size() < limit;
}

void H2Connection::Submit(std::shared_ptr<H2Call> call) {
  if (phase_ == Phase::kDraining || phase_ == Phase::kClosed) {
    if (owner_) return owner_->RetryCall(std::move(call));
    return CompleteCall(std::move(call), StatusError(kUnavailable, kTransportClosing), -1);
  }
  auto stream = std::make_unique<Stream>();
  stream->call = call;
  constexpr size_t kOwnHeaders = 7;
  nghttp2_nv own[kOwnHeaders] = {header(":method", "POST"),
                                 header(":scheme", "http"),
                                 header(":path", kExecMethodPath),
                                 header(":authority", authority_),
                                 header("content-type", "application/grpc"),
                                 header("te", "trailers"),
                                 header("user-agent", kUserAgent)};
  nghttp2_data_provider body;
  body.source.ptr = stream.get();
  body.read_callback = readBody;
  int32_t id = 0;
  if (!call->metadata || call->metadata->empty()) {
    id = nghttp2_submit_request(session_, nullptr, own, kOwnHeaders, &body, stream.get());
  } else {
    id = submitWithMetadata(own, kOwnHeaders, *call->metadata, &body, stream.get());
  }
  if (id < 0) {
    // Out of stream ids, or the session is ending: the call goes on a fresh connection.
    phase_ = Phase::kDraining;
    if (owner_) {
      owner_->OnConnectionDraining(*this);
      return owner_->RetryCall(std::move(call));
    }
    return CompleteCall(std::move(call), StatusError(kUnavailable, kTransportClosing), -1);
  }
  call->stream_id = id;
  carried_ = true;
  streams_.emplace(id, std::move(stream));
  scheduleFlush();
}

// The call's own header fields, then the metadata's; a forwarded user-agent (which ends with the
// gateway's own token) takes the place of the gateway's. The names of the metadata live as long as
// the call, which outlives the submission: nghttp2 copies what it keeps.
int32_t H2Connection::submitWithMetadata(const nghttp2_nv* own, size_t own_count,
                                         const CallMetadata& metadata,
                                         const nghttp2_data_provider* body, void* stream) {
  std::vector<nghttp2_nv> nva(own, own + own_count);
  nva.reserve(own_count + metadata.size());
  for (const auto& [name, value] : metadata) {
    if (name == "user-agent") {
      nva[own_count - 1] = header("user-agent", value);
      continue;
    }
    nghttp2_nv field = header(name, value);
    field.flags = NGHTTP2_NV_FLAG_NONE;
    nva.push_back(field);
  }
  return nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), body, stream);
}

bool H2Connection::Cancel(H2Call& call) {
  auto it = streams_.find(call.stream_id);
  if (call.stream_id == 0 || it == streams_.end() || it->second->call.get() != &call) return false;
  it->second->cancelled = true;
  if (phase_ != Phase::kClosed) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, call.stream_id, NGHTTP2_CANCEL);
    scheduleFlush();
  }
  return true;
}

void H2Connection::Retire() {
  if (phase_ == Phase::kClosed) return;
  phase_ = Phase::kDraining;
  // Not at once: the owner is still busy with this connection.
  asio::post(strand_, [self = shared_from_this()] { self->closeIfDrained(); });
}

void H2Connection::Shutdown(const Error& why) {
  owner_ = nullptr;
  failRetries();
  if (phase_ == Phase::kClosed) return;
  phase_ = Phase::kClosed;
  failStreams(why);
  boost::system::error_code ec;
  socket_.close(ec);
}

void H2Connection::readLoop() {
  socket_.async_read_some(
      asio::buffer(in_), asio::bind_executor(strand_, [self = shared_from_this()](
                                                          boost::system::error_code ec, size_t n) {
        if (self->phase_ == Phase::kClosed) return;
        if (ec) return self->lost();
        ssize_t rv = nghttp2_session_mem_recv(self->session_, self->in_.data(), n);
        if (rv < 0) return self->lost();
        self->afterInput();
        if (self->phase_ == Phase::kClosed) return;
        self->flush();
        self->readLoop();
      }));
}

// What the callbacks noted is acted on here, outside nghttp2: the owner may submit new streams.
void H2Connection::afterInput() {
  if (!owner_) return failRetries();
  std::vector<std::shared_ptr<H2Call>> retries;
  retries.swap(retries_);
  if (became_ready_) {
    became_ready_ = false;
    owner_->OnConnectionReady(*this);
  }
  if (became_draining_) {
    became_draining_ = false;
    if (owner_) owner_->OnConnectionDraining(*this);
  }
  for (auto& call : retries) {
    if (owner_) owner_->RetryCall(std::move(call));
  }
  if (capacity_) {
    capacity_ = false;
    if (owner_) owner_->OnConnectionCapacity(*this);
  }
  closeIfDrained();
}

void H2Connection::closeIfDrained() {
  if (phase_ == Phase::kDraining && streams_.empty() && retries_.empty()) lost();
}

void H2Connection::scheduleFlush() {
  if (flush_posted_ || phase_ == Phase::kClosed) return;
  flush_posted_ = true;
  asio::post(strand_, [self = shared_from_this()] {
    self->flush_posted_ = false;
    self->flush();
  });
}

void H2Connection::flush() {
  if (writing_ || phase_ == Phase::kClosed) return;
  out_.clear();
  for (;;) {
    const uint8_t* data = nullptr;
    ssize_t n = nghttp2_session_mem_send(session_, &data);
    if (n < 0) return lost();
    if (n == 0) break;
    out_.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
    if (out_.size() >= kWriteBatch) break;  // the rest once this has been written
  }
  // Sending closes streams too: one that the session refuses to open once the peer has gone
  // away is to be retried, and its room is free again.
  if (!retries_.empty() || capacity_) postNotes();
  if (out_.empty()) {
    // A session that neither reads nor writes any more has ended (after GOAWAY, say).
    if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) lost();
    return;
  }
  writing_ = true;
  asio::async_write(socket_, asio::buffer(out_),
                    asio::bind_executor(
                        strand_, [self = shared_from_this()](boost::system::error_code ec, size_t) {
                          self->writing_ = false;
                          if (self->phase_ == Phase::kClosed) return;
                          if (ec) return self->lost();
                          self->flush();
                        }));
}

void H2Connection::postNotes() {
  if (notes_posted_) return;
  notes_posted_ = true;
  asio::post(strand_, [self = shared_from_this()] {
    self->notes_posted_ = false;
    self->afterInput();
  });
}

void H2Connection::lost() {
  if (phase_ == Phase::kClosed) return;
  phase_ = Phase::kClosed;
  failStreams(StatusError(kUnavailable, kTransportClosing));
  boost::system::error_code ec;
  socket_.close(ec);
  if (H2ConnectionOwner* owner = std::exchange(owner_, nullptr)) {
    owner->OnConnectionLost(*this);
    for (auto& call : std::exchange(retries_, {})) owner->RetryCall(std::move(call));
  }
  failRetries();
}

void H2Connection::failRetries() {
  for (auto& call : std::exchange(retries_, {})) {
    CompleteCall(std::move(call), StatusError(kUnavailable, kTransportClosing), -1);
  }
}

void H2Connection::failStreams(const Error& why) {
  auto streams = std::move(streams_);
  streams_.clear();
  for (auto& [id, s] : streams) {
    if (!s->cancelled) {
      CompleteCall(std::move(s->call), why, -1);
    }
  }
}

void H2Connection::closeStream(int32_t id, uint32_t error_code) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  std::unique_ptr<Stream> s = std::move(it->second);
  streams_.erase(it);
  capacity_ = true;
  if (s->response.http_status != 0) answered_ = true;
  if (s->cancelled || s->call->finished) return;
  // Refused before the peer looked at it (GOAWAY, REFUSED_STREAM): safe to send once more.
  if (error_code == NGHTTP2_REFUSED_STREAM && s->response.http_status == 0) {
    // A stream above the last one a GOAWAY admitted is closed by the session, not reset by the
    // peer: its status says so.
    Error refusal = goaway_last_id_ >= 0 && id > goaway_last_id_
                        ? StatusError(kUnavailable, kGoawayRefused)
                        : ResponseError(s->response, error_code);
    if (!s->call->refusal.ok()) return CompleteCall(std::move(s->call), std::move(refusal), -1);
    s->call->refusal = std::move(refusal);
    s->call->stream_id = 0;
    retries_.push_back(std::move(s->call));
    return;
  }
  Error err = ResponseError(s->response, error_code);
  if (!err.ok()) return CompleteCall(std::move(s->call), std::move(err), -1);
  int64_t reply_bytes = -1;
  Result<std::string> message = replyMessage(s->data, s->data_bytes, reply_bytes);
  CompleteCall(std::move(s->call), std::move(message), reply_bytes);
}

int H2Connection::onHeader(nghttp2_session* session, const nghttp2_frame* frame,
                           const uint8_t* name, size_t namelen, const uint8_t* value,
                           size_t valuelen, uint8_t, void*) {
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  auto* s =
      static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, frame->hd.stream_id));
  if (!s) return 0;
  s->response.AddHeader({reinterpret_cast<const char*>(name), namelen},
                        {reinterpret_cast<const char*>(value), valuelen});
  return 0;
}

int H2Connection::onFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<H2Connection*>(user);
  if (frame->hd.type == NGHTTP2_SETTINGS && !(frame->hd.flags & NGHTTP2_FLAG_ACK) &&
      self->phase_ == Phase::kStarting) {
    self->phase_ = Phase::kReady;
    self->became_ready_ = true;
  } else if (frame->hd.type == NGHTTP2_GOAWAY) {
    // Before the session closes the streams it did not admit.
    self->goaway_last_id_ = frame->goaway.last_stream_id;
    self->goaway_code_ = frame->goaway.error_code;
    if (self->phase_ == Phase::kStarting || self->phase_ == Phase::kReady) {
      self->phase_ = Phase::kDraining;
      self->became_draining_ = true;
    }
  }
  return 0;
}

int H2Connection::onDataChunk(nghttp2_session* session, uint8_t, int32_t stream_id,
                              const uint8_t* data, size_t len, void* user) {
  auto* s = static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, stream_id));
  if (!s || s->cancelled) return 0;
  s->data_bytes += len;
  // Beyond the largest message and its prefix nothing more is needed to report the size.
  size_t keep = static_cast<size_t>(kMaxMessageSize + kMessagePrefixSize);
  if (s->data.size() < keep) {
    const size_t had = s->data.size();
    s->data.append(reinterpret_cast<const char*>(data), std::min(len, keep - had));
    const size_t prefix = static_cast<size_t>(kMessagePrefixSize);
    if (had < prefix && s->data.size() >= prefix) {
      const size_t declared = prefixedLength(s->data);
      // A gRPC reply that declares more than the limit fails now, whatever follows it.
      if (declared > static_cast<size_t>(kMaxMessageSize) && s->response.http_status == 200) {
        static_cast<H2Connection*>(user)->refuseReply(stream_id, *s, declared);
        return 0;
      }
      // The whole message's room at once, from its prefix: a big reply grown by doubling would
      // hold up to twice its size.
      s->data.reserve(std::min(keep, prefix + declared));
    }
  }
  return 0;
}

// The stream is reset at once and the call fails, as when the limit is passed: a reply is never
// read on towards a length it cannot have.
void H2Connection::refuseReply(int32_t id, Stream& s, size_t declared) {
  s.cancelled = true;
  std::string().swap(s.data);
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
  const auto size = static_cast<int64_t>(declared);
  // The stream keeps its reference until it closes, as a cancelled one does.
  CompleteCall(s.call, ReceiveTooLargeError(size), size);
}

int H2Connection::onStreamClose(nghttp2_session*, int32_t stream_id, uint32_t error_code,
                                void* user) {
  auto* self = static_cast<H2Connection*>(user);
  if (self->phase_ != Phase::kClosed) self->closeStream(stream_id, error_code);
  return 0;
}

ssize_t H2Connection::readBody(nghttp2_session*, int32_t, uint8_t* buf, size_t length,
                               uint32_t* flags, nghttp2_data_source* source, void*) {
  auto* s = static_cast<Stream*>(source->ptr);
  const std::string& body = s->call->Body();
  size_t n = std::min(length, body.size() - s->sent);
  std::memcpy(buf, body.data() + s->sent, n);
  s->sent += n;
  if (s->sent == body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

}  // namespace morvalen::server_grpc

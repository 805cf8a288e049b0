// One HTTP/2 connection to the backend over an already connected socket (TCP or unix): the
// nghttp2 client session, its unary gRPC streams, one read into a reusable buffer at a time, and
// writes batched into one send of everything the session has pending. It lives through one
// sequence of phases: starting (waiting for the peer's settings), ready, draining (no new streams:
// the peer said GOAWAY or the owner retired it; it closes once its last stream has ended) and
// closed.
//
// Thread-safety: every member runs on the connection's strand; the owner is called there too,
// never from inside an nghttp2 callback.
#pragma once

#include <nghttp2/nghttp2.h>

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "backend_api/h2/h2_call.h"
#include "backend_api/h2/h2_status.h"

namespace morvalen::server_grpc {

class H2Connection;

class H2ConnectionOwner {
 public:
  virtual void OnConnectionReady(H2Connection& c) = 0;     // the peer's settings arrived
  virtual void OnConnectionCapacity(H2Connection& c) = 0;  // a stream ended
  virtual void OnConnectionDraining(H2Connection& c) = 0;  // GOAWAY: no new streams
  // The connection is gone (lost, or closed after draining); its streams have ended already.
  virtual void OnConnectionLost(H2Connection& c) = 0;
  // A call the peer refused unprocessed when it went away, to be sent on another connection.
  virtual void RetryCall(std::shared_ptr<H2Call> call) = 0;

 protected:
  ~H2ConnectionOwner() = default;
};

// What a transport and its connections run on: an executor that runs one handler at a time, the
// executor of an io_context that one thread runs (or a strand). No strand of its own is needed on
// such a context, and none is paid for.
using H2Strand = boost::asio::any_io_executor;

using H2Socket = boost::asio::generic::stream_protocol::socket;

class H2Connection : public std::enable_shared_from_this<H2Connection> {
 public:
  enum class Phase : uint8_t { kStarting, kReady, kDraining, kClosed };

  H2Connection(H2Socket socket, H2Strand strand, std::string authority, H2ConnectionOwner* owner);
  H2Connection(const H2Connection&) = delete;
  H2Connection& operator=(const H2Connection&) = delete;
  ~H2Connection();

  // Sends the preface and settings and starts reading, after taking `early`, bytes of the peer's
  // that were read already; false when the session cannot be made.
  bool Start(const std::string& early = {});
  Phase phase() const { return phase_; }
  // Takes another call now: ready, not going away, below the peer's stream limit.
  bool HasRoom() const;
  size_t streams() const { return streams_.size(); }
  // Whether a call was ever put on a stream of this connection.
  bool carried() const { return carried_; }
  // Whether the peer ever answered a call here (response headers on a stream that has ended).
  bool answered() const { return answered_; }
  // The error code of the peer's GOAWAY, when it sent one.
  std::optional<uint32_t> goawayCode() const {
    return goaway_last_id_ >= 0 ? std::optional<uint32_t>(goaway_code_) : std::nullopt;
  }

  void Submit(std::shared_ptr<H2Call> call);
  // Resets the call's stream; false when the call is not on this connection.
  bool Cancel(H2Call& call);
  // Takes no new calls; closes once the calls on it have ended, and then tells the owner it is
  // gone.
  void Retire();
  // Fails the streams with `why` and closes the socket; the owner is not told.
  void Shutdown(const Error& why);

 private:
  int32_t submitWithMetadata(const nghttp2_nv* own, size_t own_count, const CallMetadata& metadata,
                             const nghttp2_data_provider* body, void* stream);
  struct Stream {
    std::shared_ptr<H2Call> call;
    size_t sent = 0;
    bool cancelled = false;
    H2Response response;
    std::string data;
    uint64_t data_bytes = 0;  // all DATA received, kept or not
  };

  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                      size_t namelen, const uint8_t* value, size_t valuelen, uint8_t flags,
                      void* user);
  static int onFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int onDataChunk(nghttp2_session*, uint8_t flags, int32_t stream_id, const uint8_t* data,
                         size_t len, void* user);
  static int onStreamClose(nghttp2_session*, int32_t stream_id, uint32_t error_code, void* user);
  static ssize_t readBody(nghttp2_session*, int32_t stream_id, uint8_t* buf, size_t length,
                          uint32_t* flags, nghttp2_data_source* source, void* user);

  void readLoop();
  void afterInput();
  void closeIfDrained();
  void scheduleFlush();
  void flush();
  void postNotes();
  void lost();
  void failStreams(const Error& why);
  void failRetries();
  void closeStream(int32_t id, uint32_t error_code);
  void refuseReply(int32_t id, Stream& s, size_t declared);

  H2Socket socket_;
  H2Strand strand_;
  std::string authority_;
  // The transport that made the connection. It holds the connection until the connection is
  // lost or it shuts it down, and both null this first: it is never called once it may be gone.
  H2ConnectionOwner* owner_;
  nghttp2_session* session_ = nullptr;
  std::unordered_map<int32_t, std::unique_ptr<Stream>> streams_;
  std::array<uint8_t, 64 * 1024> in_{};
  std::string out_;
  Phase phase_ = Phase::kStarting;
  bool writing_ = false;
  bool flush_posted_ = false;
  bool notes_posted_ = false;
  bool carried_ = false;
  bool answered_ = false;
  int32_t goaway_last_id_ = -1;  // the last stream the peer's GOAWAY admitted; -1: none came
  uint32_t goaway_code_ = 0;
  // Set by nghttp2 callbacks, acted on once the input is processed or the output produced.
  bool became_ready_ = false;
  bool became_draining_ = false;
  bool capacity_ = false;
  std::vector<std::shared_ptr<H2Call>> retries_;
};

}  // namespace morvalen::server_grpc

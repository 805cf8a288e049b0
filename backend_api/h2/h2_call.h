// A unary call as the HTTP/2 transport carries it: the prefixed request message going out and,
// once, the reply message or the error coming back.
//
// Thread-safety: after it is handed to a transport, the call's fields and Finish belong to the
// transport's strand.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "backend_api/call_metadata.h"
#include "commons/error.h"

namespace morvalen::server_grpc {

// What a transport carries now: its calls submitted and not finished, and their request bytes.
struct H2Load {
  std::atomic<size_t> calls{0};
  std::atomic<size_t> bytes{0};
};

class H2Call {
 public:
  // The request on the wire: the 5-byte prefix and the message.
  virtual const std::string& Body() const = 0;
  // The reply's message bytes or the call's error; `reply_bytes` is the reply message's size, or
  // -1 when no reply arrived. `self` is the transport's last reference to the call: handing it
  // over lets the call's state go wherever the call completes, never on the transport's strand
  // after the caller has moved on.
  virtual void Finish(std::shared_ptr<H2Call> self, Result<std::string> message,
                      int64_t reply_bytes) = 0;
  // The transport's connection could not be opened for a reason of this process's (descriptors,
  // memory): the call, waiting and not on a stream, may go on another transport. True when it
  // did; the transport then lets go of it. On the transport's strand.
  virtual bool Divert() { return false; }

  // Header fields sent after the call's own (the connection's, shared by its calls); may be null.
  std::shared_ptr<const CallMetadata> metadata;
  int32_t stream_id = 0;  // 0 while not on a stream
  // The load of the transport the call was submitted to: the call counts in it until it finishes.
  std::shared_ptr<H2Load> load;
  // Why a connection refused the call before the backend processed it, once it has: the call is
  // sent once more, and ends with this when it cannot be (the connection goes away without one
  // to take its place, or refuses it again).
  Error refusal;
  bool finished = false;

 protected:
  ~H2Call() = default;
};

// The call counts no more in the load of the transport it was submitted to.
inline void ReleaseLoad(H2Call& call) {
  if (!call.load) return;
  call.load->calls.fetch_sub(1, std::memory_order_relaxed);
  call.load->bytes.fetch_sub(call.Body().size(), std::memory_order_relaxed);
  call.load.reset();
}

// Finishes the call unless it already is; `call` should be the transport's last reference.
inline void CompleteCall(std::shared_ptr<H2Call> call, Result<std::string> message,
                         int64_t reply_bytes) {
  if (call->finished) return;
  call->finished = true;
  call->stream_id = 0;
  ReleaseLoad(*call);
  H2Call& c = *call;
  c.Finish(std::move(call), std::move(message), reply_bytes);
}

}  // namespace morvalen::server_grpc

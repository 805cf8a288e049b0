// ReadGate: what a connection asks before it reads the payload of a new data message, so that the
// side that serves it can hold reading back (a budget of bytes in flight, a request rate) by not
// reading: the peer then meets TCP back-pressure, and nothing is refused.
//
// Thread-safety: the connection calls it on its executor only.
#pragma once

#include <cstdint>

#include "commons/async.h"

namespace morvalen::websocket {

class ReadGate {
 public:
  virtual ~ReadGate() = default;
  // A message of at most `size` bytes is about to be read: true when it may be read now.
  virtual bool TryEnter(uint64_t size) = 0;
  // After TryEnter said no: waits until the message may be read; false when the wait was
  // abandoned. The connection's read deadline runs meanwhile.
  virtual Task<bool> Enter(uint64_t size) = 0;
  // The connection has closed (Close, or a deadline passed): a pending Enter ends with false, and
  // what the gate holds for the connection may go.
  virtual void Abandon() = 0;
};

}  // namespace morvalen::websocket

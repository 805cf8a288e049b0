// IdleQueue: the bounded first-in-first-out queue of idle client values. Neither taking nor
// offering ever waits: each fails at once when the queue is empty, full or closed, so a request
// that finds no idle client goes on to make one instead of queueing behind others.
//
// Thread-safety: every operation may be called from any thread, side by side.
#pragma once

#include <cstddef>
#include <mutex>
#include <vector>

#include "commons/adaptive_mutex.h"
#include "pool/pool.h"

namespace morvalen::pool::grpc {

class IdleQueue {
 public:
  // The slots are made here, once, so that taking and offering never allocate.
  explicit IdleQueue(size_t capacity);

  IdleQueue(const IdleQueue&) = delete;
  IdleQueue& operator=(const IdleQueue&) = delete;

  // Moves the oldest value into `out`; false when the queue is empty or closed.
  bool TryTake(ClientValue& out);
  // Moves `client` in and returns true; returns false and leaves `client` as it was when the
  // queue is full or closed.
  bool TryOffer(ClientValue& client);
  // Refuses every later take and offer. The values inside stay for Drain.
  void Close();
  // Moves the oldest value into `out` whether or not the queue is closed; false when empty.
  bool Drain(ClientValue& out);

  size_t Capacity() const { return slots_.size(); }
  size_t Size() const;

 private:
  bool popLocked(ClientValue& out);

  mutable AdaptiveMutex mtx_;
  std::vector<ClientValue> slots_;  // a ring: count_ values from head_ on
  size_t head_ = 0;
  size_t count_ = 0;
  bool closed_ = false;
};

}  // namespace morvalen::pool::grpc

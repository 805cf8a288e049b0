// IdleQueue: the bounded first-in-first-out queue of idle client values. Neither taking nor
// offering ever waits: each fails at once when the queue is empty, full or closed, so a request
// that finds no idle client goes on to make one instead of queueing behind others.
//
// Thread-safety: every operation may be called from any thread, side by side.
#pragma once

#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

#include "commons/adaptive_mutex.h"

namespace morvalen::pool::grpc {

template <class Value>
class IdleQueue {
 public:
  // The slots are made here, once, so that taking and offering never allocate.
  explicit IdleQueue(size_t capacity) : slots_(capacity) {}

  IdleQueue(const IdleQueue&) = delete;
  IdleQueue& operator=(const IdleQueue&) = delete;

  // Moves the oldest value into `out`; false when the queue is empty or closed.
  bool TryTake(Value& out) {
    std::lock_guard lock(mtx_);
    if (closed_) return false;
    return popLocked(out);
  }

  // Moves `value` in and returns true; returns false and leaves `value` as it was when the queue
  // is full or closed.
  bool TryOffer(Value& value) {
    std::lock_guard lock(mtx_);
    if (closed_ || count_ == slots_.size()) return false;
    size_t tail = head_ + count_;
    if (tail >= slots_.size()) tail -= slots_.size();
    slots_[tail] = std::move(value);
    ++count_;
    return true;
  }

  // Refuses every later take and offer. The values inside stay for Drain.
  void Close() {
    std::lock_guard lock(mtx_);
    closed_ = true;
  }

  // Moves the oldest value into `out` whether or not the queue is closed; false when empty.
  bool Drain(Value& out) {
    std::lock_guard lock(mtx_);
    return popLocked(out);
  }

  size_t Capacity() const { return slots_.size(); }
  size_t Size() const {
    std::lock_guard lock(mtx_);
    return count_;
  }

 private:
  bool popLocked(Value& out) {
    if (count_ == 0) return false;
    out = std::move(slots_[head_]);
    if (++head_ == slots_.size()) head_ = 0;
    --count_;
    return true;
  }

  mutable AdaptiveMutex mtx_;
  std::vector<Value> slots_;  // a ring: count_ values from head_ on
  size_t head_ = 0;
  size_t count_ = 0;
  bool closed_ = false;
};

}  // namespace morvalen::pool::grpc

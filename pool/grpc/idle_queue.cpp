/*
 * Works a fixed ring under one lock: offers write behind the newest value, while takes and drains
 * share popLocked to remove the oldest. Closing only sets a flag, so values still queued can then
 * leave through Drain alone.
 */
#include "pool/grpc/idle_queue.h"

#include <utility>

namespace morvalen::pool::grpc {

IdleQueue::IdleQueue(size_t capacity) : slots_(capacity) {}

bool IdleQueue::TryTake(ClientValue& out) {
  std::lock_guard lock(mtx_);
  if (closed_) return false;
  return popLocked(out);
}

bool IdleQueue::TryOffer(ClientValue& client) {
  std::lock_guard lock(mtx_);
  if (closed_ || count_ == slots_.size()) return false;
  size_t tail = head_ + count_;
  // With 4 slots, head_ 3 and count_ 2, tail 5 wraps to slot 1.
  if (tail >= slots_.size()) tail -= slots_.size();
  slots_[tail] = std::move(client);
  ++count_;
  return true;
}

void IdleQueue::Close() {
  std::lock_guard lock(mtx_);
  closed_ = true;
}

bool IdleQueue::Drain(ClientValue& out) {
  std::lock_guard lock(mtx_);
  return popLocked(out);
}

size_t IdleQueue::Size() const {
  std::lock_guard lock(mtx_);
  return count_;
}

bool IdleQueue::popLocked(ClientValue& out) {
  if (count_ == 0) return false;
  out = std::move(slots_[head_]);
  if (++head_ == slots_.size()) head_ = 0;
  --count_;
  return true;
}

}  // namespace morvalen::pool::grpc

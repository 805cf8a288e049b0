/*
 * Admits one connection's messages in two steps, a rate token and then bytes from the shared
 * budget. TryEnter attempts both without waiting; Enter finishes whatever it left undone,
 * suspending on a single reusable waiter. What was already obtained is remembered in haveToken_
 * and held_ between the two calls.
 */
#include "admission/message_gate.h"

namespace morvalen::admission {

MessageGate::MessageGate(Executor executor, FairBudget* bytes, uint16_t rate,
                         std::atomic<uint64_t>& rateWaiting)
    : executor_(std::move(executor)), bytes_(bytes), rateWaiting_(rateWaiting) {
  if (rate > 0) rate_.emplace(rate);
}

MessageGate::~MessageGate() { Leave(); }

// Zeroing held_ makes a second call harmless, so TryEnter, Abandon and the destructor can all call
// it. Without a budget held_ stays 0 and bytes_ is not touched.
void MessageGate::Leave() {
  if (held_ == 0) return;
  bytes_->Give(held_);
  held_ = 0;
}

std::shared_ptr<Waiter>& MessageGate::waiter() {
  if (!waiter_) waiter_ = std::make_shared<Waiter>(executor_);
  return waiter_;
}

bool MessageGate::tryToken() {
  if (!rate_ || haveToken_) return true;
  if (std::optional<TimePoint> due = rate_->Take(Clock::now())) {
    tokenDue_ = *due;
    return false;
  }
  haveToken_ = true;
  return true;
}

bool MessageGate::TryEnter(uint64_t size) {
  // A connection reads one message at a time: the last one's bytes are surely done with.
  Leave();
  if (abandoned_ || !tryToken()) return false;
  if (bytes_) {
    const uint64_t amount = bytes_->Clamp(size);
    // The token stays in haveToken_, so the Enter that follows does not pay for the same message
    // twice.
    if (!bytes_->TryTake(amount)) return false;
    held_ = amount;
  }
  haveToken_ = false;
  return true;
}

// Each failed tryToken sets the tokenDue_ that the next sleep runs to.
Task<bool> MessageGate::waitToken() {
  rateWaiting_.fetch_add(1, std::memory_order_relaxed);
  bool ok = true;
  while (ok && !tryToken()) ok = co_await waiter()->SleepUntil(tokenDue_);
  rateWaiting_.fetch_sub(1, std::memory_order_relaxed);
  co_return ok;
}

Task<bool> MessageGate::waitBytes(uint64_t size) {
  const uint64_t amount = bytes_->Clamp(size);
  if (!bytes_->TryTake(amount)) {
    // g++ 12 miscompiles a co_await inside a condition: take the result first.
    const bool granted = co_await waiter()->Take(*bytes_, amount, TimePoint{});
    if (!granted) co_return false;
  }
  held_ = amount;
  co_return true;
}

Task<bool> MessageGate::Enter(uint64_t size) {
  if (abandoned_) co_return false;
  if (!haveToken_) {
    const bool token = co_await waitToken();
    if (!token) co_return false;
  }
  if (bytes_ && held_ == 0) {
    const bool entered = co_await waitBytes(size);
    if (!entered) co_return false;
  }
  haveToken_ = false;
  co_return true;
}

// A wait in progress resumes with false; Take itself returns an amount granted meanwhile.
void MessageGate::Abandon() {
  abandoned_ = true;
  if (waiter_) waiter_->Abandon();
  Leave();
}

}  // namespace morvalen::admission

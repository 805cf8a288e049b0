/*
 * Set, Begin and a fired timer all lead to Evaluate, which expires the operation, arms a wait or
 * leaves an earlier one to look again.
 */
#include "websocket/deadline.h"

namespace morvalen::websocket {

OperationDeadline::OperationDeadline(boost::asio::ip::tcp::socket& socket,
                                     std::function<void()> on_expiry)
    : socket_(socket), on_expiry_(std::move(on_expiry)) {}

void OperationDeadline::Set(TimePoint deadline) {
  deadline_ = deadline;
  if (active_) Evaluate();
}

void OperationDeadline::Begin() {
  active_ = true;
  Evaluate();
}

void OperationDeadline::Stop() {
  stopped_ = true;
  active_ = false;
  if (timer_) timer_->cancel();
}

void OperationDeadline::Evaluate() {
  if (stopped_ || expired_ || !active_ || deadline_ == TimePoint{}) return;
  if (Clock::now() >= deadline_) {
    // Set before the callback, so a callback that re-enters through Set or Begin cannot expire
    // twice.
    expired_ = true;
    on_expiry_();
    return;
  }
  // A wait due earlier than the deadline is left alone: it re-evaluates when it fires.
  if (waits_ == 0 || timer_->expiry() > deadline_) Arm();
}

void OperationDeadline::Arm() {
  if (!timer_) timer_ = std::make_unique<boost::asio::steady_timer>(socket_.get_executor());
  // Moving the expiry cancels a pending wait, whose handler still arrives with an error; waits_ is
  // therefore a count, briefly 2 after a re-arm to an earlier deadline.
  timer_->expires_at(deadline_);
  ++waits_;
  timer_->async_wait([this, owner = owner_](const boost::system::error_code& ec) {
    if (auto alive = owner.lock()) OnTimer(ec);
  });
}

void OperationDeadline::OnTimer(const boost::system::error_code& ec) {
  --waits_;
  if (ec) return;  // re-armed or stopped; the newer wait decides
  Evaluate();
}

}  // namespace morvalen::websocket

// A deadline for the operation a connection has in progress (a read, or one write): when the
// deadline passes while the operation is active, the expiry action runs once (the connection
// closes its socket). The deadline may be moved or cleared at any time, also while the operation
// is pending; moving it later costs no timer operation, the timer just re-arms when it fires.
//
// The timer is made when a deadline first needs one: most connections never set a deadline, and
// an idle connection should not carry two timers it does not use.
//
// Thread-safety: none; the connection's executor only. The owner is held weakly so that a timer
// completion arriving after the connection is gone does nothing.
#pragma once

#include <functional>
#include <memory>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "commons/async.h"

namespace morvalen::websocket {

class OperationDeadline {
 public:
  // The timer runs on the executor of `socket`, which must outlive the deadline.
  OperationDeadline(boost::asio::ip::tcp::socket& socket, std::function<void()> on_expiry);

  // Must be called once the owner is held by a shared_ptr, before any other call.
  void BindOwner(std::weak_ptr<void> owner) { owner_ = std::move(owner); }

  // TimePoint{} clears the deadline.
  void Set(TimePoint deadline);
  TimePoint deadline() const { return deadline_; }

  // Marks the operation active; if the deadline has passed already it expires at once.
  void Begin();
  void End() { active_ = false; }
  bool active() const { return active_; }
  // True once the expiry action has run.
  bool expired() const { return expired_; }

  // Stops the timer for good (the connection is closed).
  void Stop();

 private:
  void Evaluate();
  void Arm();
  void OnTimer(const boost::system::error_code& ec);

  boost::asio::ip::tcp::socket& socket_;
  std::unique_ptr<boost::asio::steady_timer> timer_;  // made by the first Arm
  std::function<void()> on_expiry_;
  std::weak_ptr<void> owner_;
  TimePoint deadline_{};
  int waits_ = 0;  // timer waits outstanding
  bool active_ = false;
  bool expired_ = false;
  bool stopped_ = false;
};

}  // namespace morvalen::websocket

// The turn to write on one WebSocket connection: data messages and control frames take it one at a
// time, first come first served, so frames never interleave on the wire. A waiter may give up at a
// deadline, which leaves the connection untouched.
//
// Thread-safety: none. All calls, and the coroutines awaiting Acquire, run on the connection's
// executor; no thread lock is held while a writer waits.
#pragma once

#include <boost/asio/steady_timer.hpp>

#include "commons/async.h"
#include "websocket/connection.h"

namespace morvalen::server::websocket {

class WriteTurn {
 public:
  enum class Status { kGranted, kTimedOut, kShutDown, kCancelled };

  WriteTurn() = default;
  WriteTurn(const WriteTurn&) = delete;
  WriteTurn& operator=(const WriteTurn&) = delete;

  // Takes the turn when it is free; no waiting, no coroutine.
  bool TryAcquire() {
    if (busy_ || shut_down_) return false;
    busy_ = true;
    return true;
  }
  // Waits for the turn until `deadline` (TimePoint{}: no deadline). After kGranted the caller
  // holds the turn and must Release it.
  Task<Status> Acquire(TimePoint deadline);
  // Hands the turn to the longest waiting writer, or frees it.
  void Release();
  // Fails every waiter and every later Acquire with kShutDown (the connection was closed).
  void Shutdown();

  bool busy() const { return busy_; }

 private:
  struct Waiter {
    boost::asio::steady_timer* timer;
    Status status = Status::kCancelled;
    bool woken = false;
    Waiter* prev = nullptr;
    Waiter* next = nullptr;
  };
  void Enqueue(Waiter* w);
  void Unlink(Waiter* w);
  Waiter* PopFront();

  bool busy_ = false;
  bool shut_down_ = false;
  Waiter* head_ = nullptr;
  Waiter* tail_ = nullptr;
};

}  // namespace morvalen::server::websocket

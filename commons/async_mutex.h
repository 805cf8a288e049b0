// AsyncMutex: a lock for coroutines of one executor, first come first served. A coroutine that
// waits for it suspends instead of blocking its I/O thread, and unlocking hands the lock straight
// to the oldest waiter. A waiter may give up at a deadline, which leaves the lock and the other
// waiters untouched; Shutdown fails every waiter and every later Lock (the resource it guards is
// gone). The lock is held by a Guard, which releases it when it goes out of scope.
//
//   AsyncMutex::Guard guard = co_await mutex.Lock(Clock::now() + 1s);
//   if (!guard) return guard.status() == AsyncMutex::Status::kTimedOut ? ... : ...;
//   ...  // the lock is held until `guard` is destroyed or unlocked
//
// Thread-safety: none of its own. Every call, and every coroutine awaiting Lock, runs on the one
// executor that owns the mutex; no thread lock is held while a coroutine waits.
#pragma once

#include <utility>

#include <boost/asio/steady_timer.hpp>

#include "commons/async.h"

namespace morvalen {

class AsyncMutex {
 public:
  enum class Status { kGranted, kTimedOut, kShutDown, kCancelled };

  // Holds the lock when it was granted; empty otherwise, with the reason in status().
  class [[nodiscard]] Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept
        : mutex_(std::exchange(other.mutex_, nullptr)), status_(other.status_) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        Unlock();
        mutex_ = std::exchange(other.mutex_, nullptr);
        status_ = other.status_;
      }
      return *this;
    }
    ~Guard() { Unlock(); }

    explicit operator bool() const { return mutex_ != nullptr; }
    Status status() const { return status_; }
    // Releases the lock before the guard's end; nothing when it holds none.
    void Unlock() {
      if (AsyncMutex* mutex = std::exchange(mutex_, nullptr)) mutex->Release();
    }

   private:
    friend class AsyncMutex;
    Guard(AsyncMutex* mutex, Status status) : mutex_(mutex), status_(status) {}

    AsyncMutex* mutex_ = nullptr;
    Status status_ = Status::kCancelled;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Lock with a deadline that has passed, without a coroutine, for the callers that lock on every
  // message: the lock when it is free, else kTimedOut (or kShutDown).
  Guard TryLock();
  // Waits for the lock until `deadline` (TimePoint{}: no deadline).
  Task<Guard> Lock(TimePoint deadline = TimePoint{});
  // Fails every waiter and every later Lock with kShutDown. A guard held meanwhile still
  // releases normally.
  void Shutdown();

  bool locked() const { return locked_; }

 private:
  struct Waiter {
    boost::asio::steady_timer* timer;
    Status status = Status::kCancelled;
    bool woken = false;
    Waiter* prev = nullptr;
    Waiter* next = nullptr;
  };
  // Hands the lock to the longest waiting coroutine, or frees it.
  void Release();
  void Enqueue(Waiter* w);
  void Unlink(Waiter* w);
  Waiter* PopFront();

  bool locked_ = false;
  bool shut_down_ = false;
  Waiter* head_ = nullptr;
  Waiter* tail_ = nullptr;
};

}  // namespace morvalen

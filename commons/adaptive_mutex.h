// AdaptiveMutex: a mutex for critical sections of a few dozen instructions that the I/O threads
// enter side by side, such as the backend pool's idle queue. A thread that finds it held spins
// for a moment before it sleeps, so a brief hold costs neither side a system call: with
// std::mutex, the loser of every collision sleeps in the kernel and the winner pays a wake-up
// when it unlocks, which under load was most of the gateway's futex calls.
//
// Thread-safety: as std::mutex; it meets the standard's Lockable requirements.
#pragma once

#include <pthread.h>

namespace morvalen {

class AdaptiveMutex {
 public:
  AdaptiveMutex() = default;
  AdaptiveMutex(const AdaptiveMutex&) = delete;
  AdaptiveMutex& operator=(const AdaptiveMutex&) = delete;
  ~AdaptiveMutex() { pthread_mutex_destroy(&mtx_); }

  void lock() { pthread_mutex_lock(&mtx_); }
  bool try_lock() { return pthread_mutex_trylock(&mtx_) == 0; }
  void unlock() { pthread_mutex_unlock(&mtx_); }

 private:
  // glibc's adaptive kind spins a bounded number of times before it waits in the kernel.
  pthread_mutex_t mtx_ = PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP;
};

}  // namespace morvalen

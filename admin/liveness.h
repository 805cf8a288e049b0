// The liveness of threads that run posted tasks, such as the I/O threads: a thread is alive when
// a task posted to it runs within a limit. /healthz asks it, so that a gateway whose I/O threads
// are wedged (blocked in a call, or spinning) fails its liveness probe and is restarted.
//
//   std::vector<PostToThread> threads = ...;  // one per I/O thread, from start-up
//   size_t stalled = co_await StalledThreads(threads, kLivenessLimit);
//
// Thread-safety: the threads' tasks share only an atomic count with the awaiting coroutine, so
// they may run (or be destroyed unrun, with their thread's context) at any time after it ended.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <vector>

#include "commons/async.h"

namespace morvalen::admin {

// Runs a task on one thread: posts it there and returns at once. It must be callable from any
// thread.
using PostToThread = std::function<void(std::function<void()>)>;

// How soon a thread must run a task posted to it to count as alive.
inline constexpr std::chrono::milliseconds kLivenessLimit{1000};

// Posts a task to each of `threads` and waits, on the awaiting coroutine's executor, until every
// one has run or `limit` has passed: the number of threads whose task had not run by then (0 when
// all are alive).
Task<size_t> StalledThreads(const std::vector<PostToThread>& threads,
                            std::chrono::milliseconds limit);

}  // namespace morvalen::admin

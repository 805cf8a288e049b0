// The life of one load connection in each mode, as coroutines on a worker's io_context.
#pragma once

#include <memory>

#include "bench/loadgen/worker.h"
#include "commons/async.h"
#include "commons/error.h"

namespace morvalen::loadgen {

// Connects (from the worker's source address for connection `number`, if it has any) and
// completes the WebSocket handshake within the options' time-out. A `held` connection gets no
// answer time-out: it waits as long as the gateway keeps it.
Task<Result<std::shared_ptr<Ws>>> Open(Worker& w, bool held, int number);

// Opens connections `first`, `first + stride`, ... below `count` one after another, starting
// each one's life in the options' mode as soon as it is open.
Task<void> Launch(Worker& w, int first, int stride, int count);

// One churn worker: connect, one request, close, until the window ends.
Task<void> Churn(Worker& w, uint64_t seq_base);

}  // namespace morvalen::loadgen

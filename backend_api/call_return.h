// The way back from a backend call to the coroutine that awaits it.
//
// A call completes on a thread of the backend client, and the awaiting coroutine's execution
// context may shut down meanwhile: a stopped HTTP listener destroys its io_contexts with calls
// still in flight. Results therefore pass a gate that each execution context has. While the
// context lives, a result is posted to the awaiting executor, and the context does not run out of
// work while calls are waiting. When the context shuts down, the handlers still waiting are
// destroyed right there, while the context's I/O objects can still be torn down, and results that
// arrive later go nowhere.
//
// Thread-safety: Deliver may be called from any thread, at most once; Post from any thread.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <functional>
#include <memory>

#include "backend_api/server_grpc.pb.h"
#include "commons/async.h"
#include "commons/error.h"

namespace morvalen::server_grpc {

class ReturnGate;

class CallReturn {
 public:
  using Handler = boost::asio::any_completion_handler<void(Result<ServerOutput>)>;

  // `ex` is the handler's associated executor, the one the awaiting coroutine runs on.
  CallReturn(Handler handler, const Executor& ex);
  ~CallReturn();
  CallReturn(const CallReturn&) = delete;
  CallReturn& operator=(const CallReturn&) = delete;

  // Posts the handler with `result` to the awaiting executor; `keep` is released there once the
  // handler has run. False when the awaiting context has shut down: `keep` stays with the caller.
  bool Deliver(Result<ServerOutput> result, std::shared_ptr<void>& keep);

  // Runs `f` on the awaiting executor, from any thread, unless the awaiting context has shut
  // down: false then, and `f` is dropped.
  bool Post(std::function<void()> f);

  // The awaiting executor, its work not tracked.
  const Executor& executor() const { return ex_; }

 private:
  friend class ReturnGate;

  std::shared_ptr<ReturnGate> gate_;
  Executor ex_;  // the awaiting executor, its work not tracked: the gate tracks it
  // Guarded by the gate's mutex from construction on.
  Handler handler_;
  CallReturn* prev_ = nullptr;
  CallReturn* next_ = nullptr;
  bool waiting_ = false;
};

}  // namespace morvalen::server_grpc

// The way back from a backend call to the coroutine that awaits it.
//
// A call may complete on a thread of the backend client, and the awaiting coroutine's context may
// end meanwhile: start-up stops its I/O threads and destroys their contexts with calls still in
// flight. Results therefore pass a gate (ReturnGate). While it is open, a result is posted to the
// awaiting executor, and the context does not run out of work while calls from elsewhere are
// waiting. When it closes, the handlers still waiting are destroyed right there, while the
// context's I/O objects can still be torn down, and results that arrive later go nowhere.
//
// An I/O thread's gate is its ThreadCalls' (thread_calls.h), named in the call's context and
// closed when the thread stops. A call on one of that thread's own transports completes on the
// thread itself: its result is posted with no lock. A call that names no I/O thread (a tool's or
// a test's) passes the gate of its own context, which closes as the context shuts down.
//
// Thread-safety: ReturnGate::Close while no thread runs the gate's context. A CallReturn's Route
// on the awaiting thread before the call starts, RouteElsewhere there too; Deliver from any
// thread, at most once; Post from any thread.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "backend_api/server_grpc.pb.h"
#include "commons/async.h"
#include "commons/error.h"

namespace morvalen::server_grpc {

class CallReturn;

// The calls waiting to return to one context: those that complete on its thread itself, which only
// that thread touches, and those that complete elsewhere, under a lock.
class ReturnGate {
 public:
  // The gate of the context that runs `ex`, made with it and closed as it shuts down: for calls
  // awaited on a context that no one made a gate for.
  static std::shared_ptr<ReturnGate> OfContext(const Executor& ex);

  // Destroys the handlers still waiting and turns later results away.
  void Close();

 private:
  friend class CallReturn;

  void enter(CallReturn& r);
  bool deliver(CallReturn& r, Result<ServerOutput> result, std::shared_ptr<void>& keep);
  bool post(const Executor& ex, std::function<void()> f);
  void leave(CallReturn& r);
  void removeLocked(CallReturn& r);
  static void link(CallReturn*& head, CallReturn& r);
  static void unlink(CallReturn*& head, CallReturn& r);

  bool here_open_ = true;       // on the thread, or in Close
  CallReturn* here_ = nullptr;  // on the thread, or in Close
  std::mutex mu_;               // guards what follows
  bool open_ = true;
  CallReturn* elsewhere_ = nullptr;
  size_t waiting_elsewhere_ = 0;
  std::optional<Executor> work_;  // held while any call from elsewhere waits
};

class CallReturn {
 public:
  using Handler = boost::asio::any_completion_handler<void(Result<ServerOutput>)>;

  // `ex` is the handler's associated executor, the one the awaiting coroutine runs on. Until Route
  // says otherwise, the result is posted as it is: right for a call refused while it starts.
  CallReturn(Handler handler, const Executor& ex);
  ~CallReturn();
  CallReturn(const CallReturn&) = delete;
  CallReturn& operator=(const CallReturn&) = delete;

  // Says once, before the call is handed on, how its result comes back: through `gate`, the
  // awaiting context's; `here` when the call completes on the awaiting thread itself.
  void Route(std::shared_ptr<ReturnGate> gate, bool here);
  // A call routed `here` that goes on a transport of another thread after all (its own could not
  // be opened): its result comes back as one from elsewhere. On the awaiting thread, before the
  // call is handed on again.
  void RouteElsewhere();

  // Posts the handler with `result` to the awaiting executor; `keep` is released there once the
  // handler has run. False when the gate has closed: `keep` stays with the caller.
  bool Deliver(Result<ServerOutput> result, std::shared_ptr<void>& keep);

  // Runs `f` on the awaiting executor, from any thread, unless the gate has closed: false then,
  // and `f` is dropped.
  bool Post(std::function<void()> f);

  // The awaiting executor, its work not tracked.
  const Executor& executor() const { return ex_; }

 private:
  friend class ReturnGate;

  std::shared_ptr<ReturnGate> gate_;  // null until routed
  Executor ex_;                       // the awaiting executor, its work not tracked: the gate's
  bool here_ = true;                  // completes on the awaiting thread
  // Guarded as the gate's list that holds the call.
  Handler handler_;
  CallReturn* prev_ = nullptr;
  CallReturn* next_ = nullptr;
  bool waiting_ = false;
};

}  // namespace morvalen::server_grpc

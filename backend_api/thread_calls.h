// ThreadCalls: the backend client's part of one I/O thread: the thread's own transports to each
// target (local_transports.h) and the gate that the results of its calls pass on their way back
// (call_return.h), with no lock for those that complete on the thread itself. The owner of the I/O
// thread makes one for it and names it in the CallContext of each call awaited there; a call that
// names none goes on a shared transport.
//
//   ThreadCalls calls(io.get_executor());                      // before the thread runs
//   co_await stub->Exec(CallContext{.thread = &calls}, in);    // on that thread
//   ...
//   calls.Stop();  // after the thread has ended, before its context goes
//
// Thread-safety: made and stopped while no thread runs the context; in between, used by calls
// on that context's thread (and the gate from any thread).
#pragma once

#include <boost/asio/io_context.hpp>
#include <memory>

#include "backend_api/call_return.h"
#include "backend_api/local_transports.h"

namespace morvalen::server_grpc {

class ThreadCalls {
 public:
  explicit ThreadCalls(boost::asio::io_context::executor_type executor)
      : executor_(executor), transports_(executor), gate_(std::make_shared<ReturnGate>()) {}
  ThreadCalls(const ThreadCalls&) = delete;
  ThreadCalls& operator=(const ThreadCalls&) = delete;
  ~ThreadCalls() { Stop(); }

  // Whether the caller runs on the thread of this context.
  bool RunningHere() const { return executor_.running_in_this_thread(); }
  LocalTransports& transports() { return transports_; }
  // Shared with the calls that pass it, which may end after the thread has.
  const std::shared_ptr<ReturnGate>& gate() const { return gate_; }

  // Closes the thread's transports (their calls fail) and then the gate (the calls still
  // awaited from elsewhere end with their coroutines). A second call does nothing.
  void Stop() {
    transports_.Stop();
    gate_->Close();
  }

 private:
  const boost::asio::io_context::executor_type executor_;
  LocalTransports transports_;
  const std::shared_ptr<ReturnGate> gate_;
};

}  // namespace morvalen::server_grpc

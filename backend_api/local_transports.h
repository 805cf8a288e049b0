// The transports that calls started on an I/O thread go on: a few of their own for each target,
// on that thread's io_context. Such a call never leaves the thread that awaits it: no hand-off to
// another thread, and no wake-up of one, lies on its path.
//
// One I/O thread's ThreadCalls owns them (thread_calls.h). They are closed when that thread stops,
// or when their target shuts down; calls still on them then fail as on a closed transport.
//
// Thread-safety: For on the thread that runs the context; Stop while no thread runs it.
#pragma once

#include <array>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <unordered_map>

#include "backend_api/target.h"
#include "backend_api/transport.h"

namespace morvalen::server_grpc {

// Two per target and thread: a few calls fill the first, many or large ones spread over both.
inline constexpr int kLocalTransportsPerTarget = 2;
// The calls, or the request bytes, in flight on a transport beyond which new calls go on the
// next one.
inline constexpr size_t kSpillCalls = 32;
inline constexpr size_t kSpillBytes = 64 * 1024;

class LocalTransports {
 public:
  explicit LocalTransports(boost::asio::io_context::executor_type executor);
  LocalTransports(const LocalTransports&) = delete;
  LocalTransports& operator=(const LocalTransports&) = delete;
  ~LocalTransports();

  // The transport for the next call to `target`, or null when not called on the context's own
  // thread, the target has shut down, the transports have stopped, or they cannot be made (the
  // call then goes on a shared transport).
  std::shared_ptr<Transport> For(Target& target);

  // Closes every transport at once: the calls still on them fail. Later calls to For find none.
  void Stop();

 private:
  struct Set {
    std::shared_ptr<Target> target;  // keeps the key alive
    std::array<std::shared_ptr<Transport>, kLocalTransportsPerTarget> slots;
  };

  Set* setFor(Target& target);

  const boost::asio::io_context::executor_type executor_;
  bool stopped_ = false;
  std::unordered_map<const Target*, Set> targets_;
};

}  // namespace morvalen::server_grpc

// The transports that calls started on an I/O thread go on: a few of their own for each target,
// on that thread's io_context. Such a call never leaves the thread that awaits it: no hand-off to
// another thread, and no wake-up of one, lies on its path.
//
// They exist only on contexts marked as an I/O thread's (IoThreadContext): a context that a
// caller runs now and then would open connections that nothing keeps. They are closed when their
// context shuts down, or when their target does; calls still on them then fail as on a closed
// transport.
//
// Thread-safety: For is called on the thread that runs the context.
#pragma once

#include <array>
#include <boost/asio/execution_context.hpp>
#include <memory>
#include <unordered_map>

#include "backend_api/target.h"
#include "backend_api/transport.h"
#include "commons/async.h"

namespace morvalen::server_grpc {

// Two per target and thread: a few calls fill the first, many or large ones spread over both.
inline constexpr int kLocalTransportsPerTarget = 2;
// The calls, or the request bytes, in flight on a transport beyond which new calls go on the
// next one.
inline constexpr size_t kSpillCalls = 32;
inline constexpr size_t kSpillBytes = 64 * 1024;

class LocalTransports final : public boost::asio::execution_context::service {
 public:
  using key_type = LocalTransports;
  static inline boost::asio::execution_context::id id;

  explicit LocalTransports(boost::asio::execution_context& owner);

  // The transport for the next call to `target` awaited on `ex`, or null when this context is not
  // an I/O thread's, `ex` is not the plain executor of it on its own thread, or the target has
  // shut down.
  std::shared_ptr<Transport> For(Target& target, const Executor& ex);

 private:
  struct Set {
    std::shared_ptr<Target> target;  // keeps the key alive
    std::array<std::shared_ptr<Transport>, kLocalTransportsPerTarget> slots;
  };

  void shutdown() override;
  Set* setFor(Target& target, const Executor& ex);

  const bool io_thread_;
  std::unordered_map<const Target*, Set> targets_;
};

// The local transport for a call awaited on `ex`, or null: the call goes on a shared one.
std::shared_ptr<Transport> LocalTransportFor(Target& target, const Executor& ex);

}  // namespace morvalen::server_grpc

// The transports that calls started on an I/O thread go on: a few of their own for each target,
// on that thread's io_context. Such a call never leaves the thread that awaits it: no hand-off to
// another thread, and no wake-up of one, lies on its path.
//
// They exist only on contexts marked as an I/O thread's (IoThreadContext): a context that a
// caller runs now and then would open connections that nothing keeps. They are closed when their
// context shuts down; calls still on them then fail as on a closed transport. A transport that
// becomes ready asks the target's transports on the other threads that are waiting out their
// back-off to connect now, as the shared ones do among themselves.
//
// Thread-safety: For is called on the thread that runs the context; the wake-ups between threads
// are safe against contexts that shut down meanwhile.
#pragma once

#include <array>
#include <boost/asio/execution_context.hpp>
#include <memory>
#include <string>
#include <unordered_map>

#include "backend_api/h2/h2_transport.h"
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
  // an I/O thread's, or `ex` is not the plain executor of it on its own thread.
  std::shared_ptr<H2Transport> For(const std::string& target, const Executor& ex);

 private:
  struct Set {
    std::array<std::shared_ptr<H2Transport>, kLocalTransportsPerTarget> slots;
  };

  void shutdown() override;
  Set& setFor(const std::string& target, const Executor& ex);

  const bool io_thread_;
  int first_index_ = 0;  // the channel index of this context's first transport of a target
  std::unordered_map<std::string, Set> targets_;
};

// The local transport for a call awaited on `ex`, or null: the call goes on a shared one.
std::shared_ptr<H2Transport> LocalTransportFor(const std::string& target, const Executor& ex);

}  // namespace morvalen::server_grpc

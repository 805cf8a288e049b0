// BackendHealth: whether the backend can be reached, as the transports of one BackendClient see
// it. It counts the transports by state and those whose connection has proven itself (answered a
// call, or stayed up a while: Transport), keeps the time of the last call that succeeded, and
// writes one log entry when the backend becomes unreachable (with the reason of the failed
// attempt) and one when it is reachable again: never more than one per change, however many
// transports fail or recover together. A connection that is ready for a moment and goes away
// before it proved itself changes neither: a backend that says GOAWAY to every connection stays
// unreachable.
//
// Thread-safety: every operation may be called from any thread. Reachable and Counts are cheap:
// a few relaxed loads.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "backend_api/trace.h"
#include "commons/log/once_per_second.h"

namespace morvalen::server_grpc {

// Backend transports (each one HTTP/2 connection at a time) by state; shut-down ones are gone.
struct TransportCounts {
  int64_t idle = 0;
  int64_t connecting = 0;
  int64_t ready = 0;
  int64_t transient_failure = 0;
};

inline constexpr const char* kBackendUnreachable = "Backend unreachable: ";
inline constexpr const char* kBackendReachableAgain = "Backend reachable again";
inline constexpr const char* kBackendConnectionNotOpened = "Backend connection not opened: ";

class BackendHealth {
 public:
  // A call that succeeded this long ago still counts for Reachable.
  static constexpr std::chrono::seconds kRecentSuccess{5};

  // A transport was made, in state kIdle.
  void TransportMade();
  void StateChanged(TransportState from, TransportState to);
  // A ready transport's connection proved itself, and a proven one is no longer ready.
  void ConnectionProven();
  void ProvenLost();
  // A connection attempt failed; `reason` says why, for the log entry.
  void AttemptFailed(const std::string& reason);
  // An attempt failed for a reason of this process's (descriptors, memory): logged with the
  // reason, at most once a second however many transports fail.
  void LocalFailure(const std::string& reason);
  // From the request path, with the time the call ended: writes the shared time at most a few
  // times a second.
  void CallSucceeded(std::chrono::steady_clock::time_point at);

  // A transport is ready on a proven connection, or a call succeeded within kRecentSuccess.
  bool Reachable() const;
  TransportCounts Counts() const;

 private:
  enum class Seen : uint8_t { kNothingYet, kReachable, kUnreachable };

  static int64_t nowNs();

  std::array<std::atomic<int64_t>, kTransportStates> counts_{};
  std::atomic<int64_t> proven_{0};  // changes under mtx_: it decides what AttemptFailed logs
  std::atomic<int64_t> last_success_ns_{0};
  log::OncePerSecond local_failures_logged_;
  std::mutex mtx_;  // orders the changes of seen_ and the log entries they make
  Seen seen_ = Seen::kNothingYet;
};

}  // namespace morvalen::server_grpc

#include "backend_api/backend_health.h"

#include "commons/log/log.h"

namespace morvalen::server_grpc {
namespace {

size_t slot(TransportState state) { return static_cast<size_t>(state); }

// Writes of the shared time closer together than this are skipped: all I/O threads write it.
constexpr int64_t kSuccessResolutionNs = 100'000'000;

}  // namespace

int64_t BackendHealth::nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void BackendHealth::TransportMade() {
  counts_[slot(TransportState::kIdle)].fetch_add(1, std::memory_order_relaxed);
}

void BackendHealth::StateChanged(TransportState from, TransportState to) {
  counts_[slot(from)].fetch_sub(1, std::memory_order_relaxed);
  if (to != TransportState::kShutdown) counts_[slot(to)].fetch_add(1, std::memory_order_relaxed);
}

void BackendHealth::ConnectionProven() {
  std::lock_guard lock(mtx_);
  proven_.fetch_add(1, std::memory_order_relaxed);
  if (seen_ == Seen::kUnreachable) log::Println(kBackendReachableAgain);
  seen_ = Seen::kReachable;
}

void BackendHealth::ProvenLost() {
  std::lock_guard lock(mtx_);
  proven_.fetch_sub(1, std::memory_order_relaxed);
}

void BackendHealth::AttemptFailed(const std::string& reason) {
  std::lock_guard lock(mtx_);
  if (seen_ == Seen::kUnreachable) return;
  if (proven_.load(std::memory_order_relaxed) > 0) return;
  seen_ = Seen::kUnreachable;
  log::Println(kBackendUnreachable + reason);
}

void BackendHealth::LocalFailure(const std::string& reason) {
  if (local_failures_logged_.Admit()) log::Println(kBackendConnectionNotOpened + reason);
}

void BackendHealth::CallSucceeded(std::chrono::steady_clock::time_point at) {
  const int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
  // With 5.00 s stored, a call ending at 5.05 s is skipped and one at 5.10 s is stored. An older
  // time gives a negative difference and is skipped too.
  if (now - last_success_ns_.load(std::memory_order_relaxed) < kSuccessResolutionNs) return;
  last_success_ns_.store(now, std::memory_order_relaxed);
}

bool BackendHealth::Reachable() const {
  if (proven_.load(std::memory_order_relaxed) > 0) return true;
  const int64_t last = last_success_ns_.load(std::memory_order_relaxed);
  return last != 0 &&
         nowNs() - last <
             std::chrono::duration_cast<std::chrono::nanoseconds>(kRecentSuccess).count();
}

TransportCounts BackendHealth::Counts() const {
  auto at = [this](TransportState s) { return counts_[slot(s)].load(std::memory_order_relaxed); };
  return TransportCounts{at(TransportState::kIdle), at(TransportState::kConnecting),
                         at(TransportState::kReady), at(TransportState::kTransientFailure)};
}

}  // namespace morvalen::server_grpc

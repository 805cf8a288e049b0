#include "backend_api/h2/h2_local_transports.h"

#include <atomic>
#include <mutex>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/query.hpp>

#include "backend_api/h2/h2_target.h"

namespace morvalen::server_grpc {
namespace {

namespace asio = boost::asio;

// Every local transport by target, for the wake-ups across threads. A transport leaves it, under
// the lock, before its context shuts down, so that whatever is posted to it under the lock finds
// its context alive.
struct WakeRegistry {
  std::mutex mtx;
  std::unordered_map<std::string, std::vector<H2Transport*>> targets;
};

WakeRegistry& wakeRegistry() {
  static auto* r = new WakeRegistry;
  return *r;
}

void wakeWaiting(const std::string& target) {
  WakeRegistry& r = wakeRegistry();
  std::lock_guard lock(r.mtx);
  auto it = r.targets.find(target);
  if (it == r.targets.end()) return;
  for (H2Transport* t : it->second) {
    if (t->State() == ChannelState::kTransientFailure) t->RetryNow();
  }
}

void enlist(H2Transport* t) {
  WakeRegistry& r = wakeRegistry();
  std::lock_guard lock(r.mtx);
  r.targets[t->target()].push_back(t);
}

void delist(H2Transport* t) {
  WakeRegistry& r = wakeRegistry();
  std::lock_guard lock(r.mtx);
  auto it = r.targets.find(t->target());
  if (it == r.targets.end()) return;
  std::erase(it->second, t);
  if (it->second.empty()) r.targets.erase(it);
}

std::atomic<int> io_threads_seen{0};

// Calls fill the first transport and spill over to the next only once the ones before it carry
// kSpillCalls calls or kSpillBytes of requests each; past that, the one with the fewest calls
// takes them. A few small calls then share one connection, so that the writes of one turn of the
// loop go out together and the backend reads them together; many calls, or large ones, spread
// over the connections, their flow-control windows and the backend threads that serve them. A
// transport waiting out its back-off is passed over while a sibling can take the call, and asked
// to connect at once if that sibling is ready: the backend is evidently back. When none can take
// it, the first one fails the call fast.
template <size_t N>
const std::shared_ptr<H2Transport>& chooseLocal(
    const std::array<std::shared_ptr<H2Transport>, N>& slots) {
  const std::shared_ptr<H2Transport>* chosen = nullptr;
  for (const auto& t : slots) {
    if (t->State() == ChannelState::kTransientFailure) continue;
    if (t->LoadCalls() < kSpillCalls && t->LoadBytes() < kSpillBytes) {
      chosen = &t;
      break;
    }
    if (!chosen || t->LoadCalls() < (*chosen)->LoadCalls()) chosen = &t;
  }
  if (!chosen) return slots.front();
  if ((*chosen)->State() == ChannelState::kReady) {
    for (const auto& t : slots) {
      if (t->State() == ChannelState::kTransientFailure) t->RetryNow();
    }
  }
  return *chosen;
}

}  // namespace

LocalTransports::LocalTransports(asio::execution_context& owner)
    : service(owner), io_thread_(asio::has_service<IoThreadContext>(owner)) {
  if (!io_thread_) return;
  // Channel indexes after the shared ones, so that the pages tell every transport apart.
  first_index_ = kChannelsPerTarget + io_threads_seen.fetch_add(1) * kLocalTransportsPerTarget;
}

std::shared_ptr<H2Transport> LocalTransports::For(const std::string& target, const Executor& ex) {
  if (!io_thread_) return nullptr;
  const auto* plain = ex.target<asio::io_context::executor_type>();
  if (!plain || !plain->running_in_this_thread()) return nullptr;
  return chooseLocal(setFor(target, ex).slots);
}

LocalTransports::Set& LocalTransports::setFor(const std::string& target, const Executor& ex) {
  auto [it, made] = targets_.try_emplace(target);
  Set& set = it->second;
  if (!made) return set;
  for (int i = 0; i < kLocalTransportsPerTarget; ++i) {
    auto t = std::make_shared<H2Transport>(target, first_index_ + i, ex,
                                           [target] { wakeWaiting(target); });
    enlist(t.get());
    t->Start();
    set.slots[static_cast<size_t>(i)] = std::move(t);
  }
  return set;
}

void LocalTransports::shutdown() {
  std::unordered_map<std::string, Set> targets;
  targets.swap(targets_);
  for (auto& [target, set] : targets) {
    for (auto& t : set.slots) delist(t.get());
  }
  // No thread runs the context now: its transports close here, and the calls on them fail.
  for (auto& [target, set] : targets) {
    for (auto& t : set.slots) t->ShutdownInPlace();
  }
}

std::shared_ptr<H2Transport> LocalTransportFor(const std::string& target, const Executor& ex) {
  asio::execution_context& ctx = asio::query(ex, asio::execution::context);
  return asio::use_service<LocalTransports>(ctx).For(target, ex);
}

}  // namespace morvalen::server_grpc

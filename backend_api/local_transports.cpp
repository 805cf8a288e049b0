#include "backend_api/local_transports.h"

#include <exception>
#include <utility>

namespace morvalen::server_grpc {
namespace {

namespace asio = boost::asio;

// Calls fill the first transport and spill over to the next only once the ones before it carry
// kSpillCalls calls or kSpillBytes of requests each; past that, the one with the fewest calls
// takes them. A few small calls then share one connection, so that the writes of one turn of the
// loop go out together and the backend reads them together; many calls, or large ones, spread
// over the connections, their flow-control windows and the backend threads that serve them. A
// transport waiting out its back-off is passed over while a sibling can take the call, and asked
// to connect at once if that sibling's connection has proven itself: the backend is evidently
// back. When none can take it, the first one fails the call fast.
template <size_t N>
const std::shared_ptr<Transport>& chooseLocal(
    const std::array<std::shared_ptr<Transport>, N>& slots) {
  const std::shared_ptr<Transport>* chosen = nullptr;
  for (const auto& t : slots) {
    if (t->State() == TransportState::kTransientFailure) continue;
    if (t->LoadCalls() < kSpillCalls && t->LoadBytes() < kSpillBytes) {
      chosen = &t;
      break;
    }
    if (!chosen || t->LoadCalls() < (*chosen)->LoadCalls()) chosen = &t;
  }
  if (!chosen) return slots.front();
  if ((*chosen)->Proven()) {
    for (const auto& t : slots) {
      if (t->State() == TransportState::kTransientFailure) t->RetryNow();
    }
  }
  return *chosen;
}

}  // namespace

LocalTransports::LocalTransports(asio::io_context::executor_type executor)
    : executor_(std::move(executor)) {}

LocalTransports::~LocalTransports() { Stop(); }

std::shared_ptr<Transport> LocalTransports::For(Target& target) {
  if (stopped_ || !executor_.running_in_this_thread()) return nullptr;
  // Making a transport makes its timers; should that fail, the call goes on a shared transport.
  try {
    Set* set = setFor(target);
    return set ? chooseLocal(set->slots) : nullptr;
  } catch (const std::exception&) {
    return nullptr;
  }
}

LocalTransports::Set* LocalTransports::setFor(Target& target) {
  auto it = targets_.find(&target);
  if (it != targets_.end()) {
    if (!target.shut()) return &it->second;
    // Its transports were shut down with the target.
    targets_.erase(it);
    return nullptr;
  }
  if (target.shut()) return nullptr;
  Set set{target.shared_from_this(), {}};
  // A set is whole or not there: transports made before a failure go again at once.
  auto abandon = [&set] {
    for (auto& t : set.slots) {
      if (!t) continue;
      set.target->Delist(t.get());
      t->ShutdownInPlace();
    }
  };
  // Indexes after the shared transports, so that the pages tell every transport apart; each
  // thread's first transport prefers the address after the one the thread before preferred.
  const unsigned number = target.NextLocalSet();
  const int first = kTransportsPerTarget + static_cast<int>(number) * kLocalTransportsPerTarget;
  try {
    for (int i = 0; i < kLocalTransportsPerTarget; ++i) {
      auto t = std::make_shared<Transport>(target.SetupForTransport(), first + i, executor_);
      if (!target.Enlist(*t, number + static_cast<unsigned>(i))) {
        abandon();
        return nullptr;
      }
      set.slots[static_cast<size_t>(i)] = std::move(t);
    }
  } catch (...) {
    abandon();
    throw;
  }
  for (auto& t : set.slots) t->Start();
  return &targets_.emplace(&target, std::move(set)).first->second;
}

void LocalTransports::Stop() {
  stopped_ = true;
  std::unordered_map<const Target*, Set> targets;
  targets.swap(targets_);
  for (auto& [key, set] : targets) {
    for (auto& t : set.slots) set.target->Delist(t.get());
  }
  // No thread runs the context now: its transports close here, and the calls on them fail.
  for (auto& [key, set] : targets) {
    for (auto& t : set.slots) t->ShutdownInPlace();
  }
}

}  // namespace morvalen::server_grpc

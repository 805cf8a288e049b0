#include "backend_api/h2/h2_target.h"

#include <array>
#include <mutex>
#include <unordered_map>

#include "backend_api/channel_choice.h"
#include "backend_api/h2/h2_io_threads.h"
#include "commons/adaptive_mutex.h"

namespace morvalen::server_grpc {
namespace {

// Were each transport released with its last handle, the pool's churn of handles under load
// would keep closing and reopening connections, and calls would wait for the new ones.
struct TransportSet {
  std::array<std::shared_ptr<H2Transport>, kChannelsPerTarget> slots;  // each made on its turn

  ~TransportSet() {
    for (auto& t : slots) {
      if (t) t->Shutdown();
    }
  }
};

struct TargetTransports {
  std::weak_ptr<TransportSet> set;
  unsigned next = 0;
};

struct Registry {
  AdaptiveMutex mtx;
  std::unordered_map<std::string, TargetTransports> targets;
};

Registry& registry() {
  static auto* r = new Registry;
  return *r;
}

void retryWaitingSiblings(const std::weak_ptr<TransportSet>& weak) {
  std::lock_guard lock(registry().mtx);  // slots are made under it
  if (std::shared_ptr<TransportSet> set = weak.lock()) RetryWaitingSiblings(set->slots);
}

}  // namespace

std::shared_ptr<H2Transport> AcquireTransport(const std::string& target) {
  Registry& r = registry();
  std::lock_guard lock(r.mtx);
  TargetTransports& t = r.targets[target];
  std::shared_ptr<TransportSet> set = t.set.lock();
  if (!set) {
    set = std::make_shared<TransportSet>();
    t.set = set;
  }
  int index = static_cast<int>(t.next++ % kChannelsPerTarget);
  std::shared_ptr<H2Transport>& slot = set->slots[index];
  if (!slot) {
    slot = std::make_shared<H2Transport>(
        target, index, NextIoExecutor(),
        [weak = std::weak_ptr<TransportSet>(set)] { retryWaitingSiblings(weak); });
    slot->Start();
  }
  return std::shared_ptr<H2Transport>(set, ChooseChannel(set->slots, index));
}

}  // namespace morvalen::server_grpc

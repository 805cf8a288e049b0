// admission: the gateway's overload protection, decided where load enters. Start-up makes one
// Admission from the configuration and hands it to the server; each setting that is 0 leaves its
// piece out, so that with all of them off nothing here runs.
//
//   At the upgrade, after the handshake checks:   Admission::Upgrade() -> a ConnectionSlot or a
//     refusal (memory guard, connection cap, handshake rate, in this order).
//   On the read path:                              one MessageGate per connection (request rate,
//     in-flight bytes), asked by the connection before it reads a message's payload.
//   At the backend call:                           Calls(), the process's limit of calls in flight.
//
// When nothing is overloaded each decision is a load or two and at most one compare-and-swap.
//
// Thread-safety: Start and Stop from start-up; everything else from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string_view>

#include "admission/fair_budget.h"
#include "admission/memory_guard.h"
#include "admission/message_gate.h"
#include "admission/refusal_log.h"
#include "admission/token_bucket.h"

namespace morvalen::admission {

// The settings, each 0 for off.
struct Settings {
  uint32_t maxConnections = 0;
  uint32_t maxHandshakeRate = 0;  // accepted upgrades a second
  int64_t maxInflightBytes = 0;
  uint16_t maxRequestsPerSecond = 0;  // per connection
  uint32_t maxConcurrentCalls = 0;
  uint32_t maxMemoryMiB = 0;
};

// Why an upgrade was refused.
enum class Refusal : uint8_t {
  kOverloaded,          // the memory guard
  kTooManyConnections,  // the connection cap
  kTooManyHandshakes,   // the handshake rate
};
// The reason after "Websocket Error: ": "overloaded", "too many connections", "too many
// handshakes".
std::string_view RefusalReason(Refusal refusal);

class Admission;

// One admitted WebSocket connection's place under the cap, given back when it goes.
class ConnectionSlot {
 public:
  ConnectionSlot() = default;
  ConnectionSlot(ConnectionSlot&& other) noexcept : owner_(other.owner_) { other.owner_ = nullptr; }
  ConnectionSlot& operator=(ConnectionSlot&& other) noexcept;
  ~ConnectionSlot() { reset(); }
  void reset();

 private:
  friend class Admission;
  explicit ConnectionSlot(Admission* owner) : owner_(owner) {}
  Admission* owner_ = nullptr;
};

struct UpgradeRefused {
  Refusal refusal;
  int retryAfterSeconds;
};

class Admission {
 public:
  explicit Admission(const Settings& settings);
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;

  // The memory guard's thread, when there is a guard.
  void Start();
  void Stop();

  // Admits a WebSocket upgrade: its slot (empty without a cap), or the refusal with the seconds
  // for Retry-After. A refusal is logged (at most once a second per kind).
  std::optional<UpgradeRefused> Upgrade(ConnectionSlot& slot);

  // The read-path gate of a new connection on `executor`; null when neither read setting is on.
  std::shared_ptr<MessageGate> NewMessageGate(Executor executor);
  // The process's limit of backend calls in flight; null when off.
  FairBudget* Calls() { return calls_.get(); }

  // The memory guard's verdict; false without one.
  bool Overloaded() const { return guard_ && guard_->Overloaded(); }

  // Gauges.
  uint64_t InflightBytes() const { return bytes_ ? bytes_->InUse() : 0; }
  uint64_t ReadsWaiting() const;
  uint64_t CallsWaiting() const { return calls_ ? calls_->Waiting() : 0; }
  uint32_t Connections() const { return open_.load(std::memory_order_relaxed); }

 private:
  friend class ConnectionSlot;
  bool takeConnection();
  void giveConnection() { open_.fetch_sub(1, std::memory_order_relaxed); }
  std::optional<UpgradeRefused> refuse(Refusal refusal, int retryAfter);
  // A whole number of seconds from 1 to 5, spread over refusals so that their retries spread too.
  int spreadRetryAfter();

  const Settings settings_;
  std::unique_ptr<MemoryGuard> guard_;
  std::optional<TokenBucket> handshakes_;
  std::unique_ptr<FairBudget> bytes_;
  std::unique_ptr<FairBudget> calls_;
  std::atomic<uint32_t> open_{0};
  std::atomic<uint64_t> rateWaiting_{0};
  std::atomic<uint64_t> spread_{0};
  RefusalLog overloadedLog_{"Upgrade refused: overloaded"};
  RefusalLog connectionsLog_{"Upgrade refused: too many connections"};
  RefusalLog handshakesLog_{"Upgrade refused: too many handshakes"};
};

}  // namespace morvalen::admission

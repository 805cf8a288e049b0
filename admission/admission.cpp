/*
 * Decides whether an upgrade is let in, checking memory, then the connection count, then the
 * handshake rate. A limit set to 0 leaves its guard or budget unbuilt, and the later code reads
 * that absence as no limit. An admitted connection is counted through a ConnectionSlot, which
 * gives the count back when it is reset. Start and Stop drive the memory guard alone.
 */
#include "admission/admission.h"

namespace morvalen::admission {
namespace {

// A refused storm of upgrades retries after 1 to 5 seconds, the same for every refusal kind.
constexpr int kRetryAfterSpread = 5;

// A mixing step over a counter (splitmix64): consecutive refusals get unrelated values.
uint64_t mix(uint64_t x) {
  // Unsigned overflow wraps by definition, and the step relies on it.
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

}  // namespace

std::string_view RefusalReason(Refusal refusal) {
  switch (refusal) {
    case Refusal::kOverloaded:
      return "overloaded";
    case Refusal::kTooManyConnections:
      return "too many connections";
    case Refusal::kTooManyHandshakes:
      return "too many handshakes";
  }
  // Reached only by a value outside the enumeration.
  return "overloaded";
}

ConnectionSlot& ConnectionSlot::operator=(ConnectionSlot&& other) noexcept {
  if (this != &other) {
    // Gives back the connection held so far before taking over the other's; emptying the other
    // keeps one connection from being given back twice.
    reset();
    owner_ = other.owner_;
    other.owner_ = nullptr;
  }
  return *this;
}

void ConnectionSlot::reset() {
  // An empty slot does nothing, so resetting repeatedly is harmless.
  if (owner_ == nullptr) return;
  owner_->giveConnection();
  owner_ = nullptr;
}

Admission::Admission(const Settings& settings) : settings_(settings) {
  if (settings.maxMemoryMiB > 0) {
    // Widened before multiplying, so the byte count is computed in 64 bits.
    guard_ = std::make_unique<MemoryGuard>(uint64_t{settings.maxMemoryMiB} * kMiB);
  }
  if (settings.maxHandshakeRate > 0) handshakes_.emplace(settings.maxHandshakeRate);
  if (settings.maxInflightBytes > 0) {
    bytes_ = std::make_unique<FairBudget>(static_cast<uint64_t>(settings.maxInflightBytes));
  }
  if (settings.maxConcurrentCalls > 0) {
    calls_ = std::make_unique<FairBudget>(settings.maxConcurrentCalls);
  }
  spread_.store(std::random_device{}(), std::memory_order_relaxed);
}

void Admission::Start() {
  if (guard_) guard_->Start();
}

void Admission::Stop() {
  if (guard_) guard_->Stop();
}

bool Admission::takeConnection() {
  // Adding and testing in one atomic step keeps concurrent upgrades from sharing the last place.
  // With a limit of 100, a previous count of 99 is admitted and 100 is refused and undone, so
  // open_ can briefly exceed the limit.
  if (open_.fetch_add(1, std::memory_order_relaxed) < settings_.maxConnections) return true;
  giveConnection();
  return false;
}

int Admission::spreadRetryAfter() {
  const uint64_t n = spread_.fetch_add(1, std::memory_order_relaxed);
  // The remainder is 0 to 4, so the wait is 1 to 5 seconds.
  return 1 + static_cast<int>(mix(n) % kRetryAfterSpread);
}

std::optional<UpgradeRefused> Admission::refuse(Refusal refusal, int retryAfter) {
  switch (refusal) {
    case Refusal::kOverloaded:
      overloadedLog_.Refused();
      break;
    case Refusal::kTooManyConnections:
      connectionsLog_.Refused();
      break;
    case Refusal::kTooManyHandshakes:
      handshakesLog_.Refused();
      break;
  }
  return UpgradeRefused{refusal, retryAfter};
}

// An empty result means admitted; on a refusal `slot` is left as it was.
std::optional<UpgradeRefused> Admission::Upgrade(ConnectionSlot& slot) {
  // Cheapest first, and nothing taken from a later check when an earlier one refuses.
  if (Overloaded()) return refuse(Refusal::kOverloaded, spreadRetryAfter());
  ConnectionSlot taken;
  if (settings_.maxConnections > 0) {
    if (!takeConnection()) return refuse(Refusal::kTooManyConnections, 1);
    taken = ConnectionSlot(this);
  }
  // A value from Take that tests true means refusal.
  if (handshakes_ && handshakes_->Take(Clock::now())) {
    return refuse(Refusal::kTooManyHandshakes, spreadRetryAfter());
  }
  slot = std::move(taken);
  return std::nullopt;
}

std::shared_ptr<MessageGate> Admission::NewMessageGate(Executor executor) {
  // With only the rate limited, the gate gets a null budget. It borrows the pointer, so this
  // object must outlive its gates.
  if (!bytes_ && settings_.maxRequestsPerSecond == 0) return nullptr;
  return std::make_shared<MessageGate>(std::move(executor), bytes_.get(),
                                       settings_.maxRequestsPerSecond, rateWaiting_);
}

uint64_t Admission::ReadsWaiting() const {
  return (bytes_ ? bytes_->Waiting() : 0) + rateWaiting_.load(std::memory_order_relaxed);
}

}  // namespace morvalen::admission

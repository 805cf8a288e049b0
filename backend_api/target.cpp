#include "backend_api/target.h"

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "backend_api/proxy.h"
#include "backend_api/status.h"

namespace morvalen::server_grpc {
namespace {

namespace asio = boost::asio;
using SteadyClock = std::chrono::steady_clock;

// Attempts this close together share one resolution of the name: the transports of a target
// that all lost their connections at once ask for it together.
constexpr std::chrono::seconds kResolutionReuse{1};

}  // namespace

Target::Target(std::string text, TargetServices services)
    : text_(std::move(text)), services_(std::move(services)) {
  Result<TargetSpec> spec = ParseTarget(text_);
  if (!spec.ok()) {
    // A constructor cannot return the parse error, so it is kept and AddressesFor hands it to each
    // attempt.
    unusable_ = ConnectFailure{"target \"" + text_ + "\": " + spec.error().Text()};
    return;
  }
  authority_ = spec->authority;
  resolve_host_ = spec->name;
  resolve_port_ = spec->port;
  for (Address& a : spec->addresses) addresses_.push_back(AddressState(std::move(a)));
  if (spec->proxied.empty()) return;
  std::string uri = ProxyForAddress(spec->proxied);
  if (uri.empty()) return;
  Result<ProxyAddress> proxy = ParseProxy(uri);
  if (!proxy.ok()) return;
  // Through a proxy the connections go to the proxy, which is asked for the backend.
  tunnel_ = Tunnel{spec->proxied, proxy->userinfo};
  // The backend's own addresses and name must go, or attempts would dial the backend directly
  // instead of the proxy.
  addresses_.clear();
  resolve_host_.clear();
  boost::system::error_code ec;
  asio::ip::address ip = asio::ip::make_address(proxy->at.host, ec);
  unsigned port = static_cast<unsigned>(std::atoi(proxy->at.port.c_str()));
  // make_address clears ec only for a literal IP, which becomes the single fixed address. A proxy
  // given by name is left to the resolver, like a backend name.
  if (!ec && port > 0 && port <= 65535) {
    addresses_.emplace_back(
        TcpAddress(asio::ip::tcp::endpoint(ip, static_cast<unsigned short>(port))));
  } else {
    resolve_host_ = proxy->at.host;
    resolve_port_ = proxy->at.port;
  }
}

Target::~Target() = default;

Result<std::shared_ptr<Transport>> Target::AcquireTransport() {
  std::lock_guard lock(mtx_);
  if (shut()) return StatusError(kCanceled, kConnectionClosing);
  const size_t index = next_slot_++ % kTransportsPerTarget;
  if (!shared_[index]) {
    // Making the transport makes its timers, which can fail as the process runs out of
    // descriptors; that is an answer for the caller, not an exception.
    try {
      shared_[index] = makeShared(static_cast<int>(index));
    } catch (const std::exception&) {
      return StatusError(kUnavailable, kConnectionUnavailable);
    }
  }
  std::shared_ptr<Transport>& turn = shared_[index];
  if (turn->State() != TransportState::kTransientFailure) return turn;
  for (size_t step = 1; step < kTransportsPerTarget; ++step) {
    const std::shared_ptr<Transport>& sibling = shared_[(index + step) % kTransportsPerTarget];
    if (sibling && sibling->State() == TransportState::kReady) {
      if (sibling->Proven()) turn->RetryNow();
      return sibling;
    }
  }
  return turn;
}

TransportSetup Target::SetupForTransport() {
  return TransportSetup{weak_from_this(), text_, authority_, tunnel_, services_.common};
}

std::shared_ptr<Transport> Target::makeShared(int index) {
  auto t = std::make_shared<Transport>(SetupForTransport(), index, services_.next_executor());
  members_.push_back(Member{t.get(), static_cast<unsigned>(index), {}});
  t->Start();
  return t;
}

std::shared_ptr<Transport> Target::OpenShared(const Transport& preferred) {
  std::lock_guard lock(mtx_);
  std::shared_ptr<Transport> open;
  for (const std::shared_ptr<Transport>& t : shared_) {
    if (!t || t->State() != TransportState::kReady) continue;
    if (t.get() == &preferred) return t;
    if (!open) open = t;
  }
  return open;
}

// Relaxed order is enough: callers need distinct numbers, and no other data is published through
// the counter.
unsigned Target::NextLocalSet() { return local_sets_.fetch_add(1, std::memory_order_relaxed); }

bool Target::Enlist(Transport& t, unsigned preferred) {
  std::lock_guard lock(mtx_);
  // Shutdown sets the flag under the same lock, so no transport can slip into the list after
  // Shutdown has emptied it.
  if (shut()) return false;
  members_.push_back(Member{&t, preferred, {}});
  return true;
}

void Target::Delist(Transport* t) {
  std::lock_guard lock(mtx_);
  for (const Member& m : members_) {
    // A transport that leaves in the middle of a move gives its slot back; otherwise moves_ would
    // stay too high and Rebalance would in time start no more moves.
    if (m.transport == t && m.moving) --moves_;
  }
  std::erase_if(members_, [t](const Member& m) { return m.transport == t; });
  // Without this, resolved() would offer addresses to a transport that is gone.
  std::erase_if(waiters_, [t](const Waiter& w) { return w.transport == t; });
}

void Target::WakeWaiting() {
  std::lock_guard lock(mtx_);
  for (const Member& m : members_) {
    if (m.transport->State() == TransportState::kTransientFailure) m.transport->RetryNow();
  }
}

std::optional<AddressOrder> Target::AddressesFor(Transport& t, uint64_t attempt) {
  std::lock_guard lock(mtx_);
  if (!unusable_.reason.empty()) return AddressOrder{{}, unusable_};
  if (shut()) return AddressOrder{{}, ConnectFailure{kConnectionClosing}};
  if (resolve_host_.empty()) return orderLocked(memberLocked(&t));
  // Only a successful resolution sets resolved_at_, so a failed one is not reused and the next
  // attempt asks again.
  if (resolved_at_ && SteadyClock::now() - *resolved_at_ < kResolutionReuse) {
    return orderLocked(memberLocked(&t));
  }
  // Every waiting attempt is queued, but one lookup serves them all. The callback holds a
  // shared_ptr, so the target outlives the lookup.
  waiters_.push_back(Waiter{&t, attempt});
  if (!resolving_) {
    resolving_ = true;
    services_.resolver->Resolve(
        resolve_host_, resolve_port_,
        [self = shared_from_this()](Resolution r) { self->resolved(std::move(r)); });
  }
  return std::nullopt;
}

void Target::resolved(Resolution r) {
  std::lock_guard lock(mtx_);
  resolving_ = false;
  // Shutdown has already emptied the waiters, so nobody is left to answer.
  if (shut()) return;
  if (r.error.empty()) {
    std::vector<AddressState> now;
    for (const auto& endpoint : r.endpoints) {
      Address a = TcpAddress(endpoint);
      // An address that was known before keeps its failing mark and back-off; resolving the name
      // again must not make a dead backend look healthy. Addresses missing from the new answer are
      // dropped.
      if (AddressState* known = addressLocked(a.text)) {
        now.push_back(std::move(*known));
      } else {
        now.push_back(AddressState(std::move(a)));
      }
    }
    addresses_ = std::move(now);
    resolved_at_ = SteadyClock::now();
  } else {
    // A name that cannot be resolved now keeps the addresses it had, if any.
    resolve_failure_ = ConnectFailure{r.error, r.local_failure};
  }
  // Waiters are answered after a failure too, with the old addresses or, if there are none, the
  // reason. The attempt number goes back so the transport can tell which attempt the order belongs
  // to.
  for (const Waiter& w : waiters_) {
    w.transport->OfferAddresses(w.attempt, orderLocked(memberLocked(w.transport)));
  }
  waiters_.clear();
}

// The preferred address first when it works, then the others that work, the least used first,
// and those that failed of late last.
AddressOrder Target::orderLocked(const Member* m) {
  AddressOrder order;
  const size_t n = addresses_.size();
  if (n == 0) {
    order.failure = resolve_failure_.reason.empty() ? ConnectFailure{"no address for " + text_}
                                                    : resolve_failure_;
    return order;
  }
  // With addresses A, B, C and preferred 4, start is 4 % 3 = 1, so B leads. If C carries two
  // connections and A none, their keys are 3 and 1 and the order is B, A, C. The stable sort keeps
  // ties in rotation order, so transports with different preferences do not all fall back to the
  // same address.
  const size_t start = m ? m->preferred % n : 0;
  std::vector<std::pair<size_t, const AddressState*>> healthy;  // use count, address
  std::vector<const AddressState*> failing;
  for (size_t i = 0; i < n; ++i) {
    const AddressState& a = addresses_[(start + i) % n];
    if (a.failing) {
      failing.push_back(&a);
    } else {
      // The preferred one counts as unused, so that it sorts first.
      healthy.emplace_back(i == 0 ? 0 : usesLocked(a.address.text) + 1, &a);
    }
  }
  std::stable_sort(healthy.begin(), healthy.end(),
                   [](const auto& x, const auto& y) { return x.first < y.first; });
  for (const auto& [uses, a] : healthy) order.addresses.push_back(a->address);
  for (const AddressState* a : failing) order.addresses.push_back(a->address);
  return order;
}

size_t Target::usesLocked(const std::string& address) const {
  return static_cast<size_t>(std::count_if(members_.begin(), members_.end(),
                                           [&](const Member& m) { return m.address == address; }));
}

Target::Member* Target::memberLocked(const Transport* t) {
  for (Member& m : members_) {
    if (m.transport == t) return &m;
  }
  return nullptr;
}

Target::AddressState* Target::addressLocked(const std::string& text) {
  for (AddressState& a : addresses_) {
    if (a.address.text == text) return &a;
  }
  return nullptr;
}

void Target::markFailingLocked(AddressState& a, SteadyClock::time_point now) {
  // Several transports often report the same outage; counting just the first report keeps the
  // back-off from growing once per transport.
  if (a.failing) return;
  a.failing = true;
  a.retry_at = now + a.backoff.NextDelay();
}

void Target::AddressesFailed(const std::vector<Address>& failed) {
  if (failed.empty()) return;
  const auto now = SteadyClock::now();
  std::lock_guard lock(mtx_);
  for (const Address& f : failed) {
    // An address that a newer resolution has dropped is no longer found and is ignored.
    if (AddressState* a = addressLocked(f.text)) markFailingLocked(*a, now);
  }
}

void Target::Connected(Transport& t, const Address& address) {
  std::lock_guard lock(mtx_);
  if (Member* m = memberLocked(&t)) m->address = address.text;
}

void Target::AddressWorks(const Address& address) {
  std::lock_guard lock(mtx_);
  if (AddressState* a = addressLocked(address.text)) {
    a->failing = false;
    a->backoff.Reset();
  }
}

void Target::Disconnected(Transport& t) {
  std::lock_guard lock(mtx_);
  if (Member* m = memberLocked(&t)) m->address.clear();
}

void Target::MoveEnded(Transport& t, const Address&, bool) {
  std::lock_guard lock(mtx_);
  Member* m = memberLocked(&t);
  // The moving flag guards the count: a repeated report, or one after Shutdown has emptied the
  // list, changes nothing, so the unsigned moves_ cannot drop below zero.
  if (m && m->moving) {
    m->moving = false;
    --moves_;
  }
}

void Target::Rebalance() {
  std::lock_guard lock(mtx_);
  const size_t n = addresses_.size();
  // With fewer than two addresses there is nowhere else to move.
  if (shut() || n < 2) return;
  const auto now = SteadyClock::now();
  std::vector<const AddressState*> probed;  // one transport tries a failing address again
  for (Member& m : members_) {
    if (moves_ >= kMaxMoves) return;
    if (m.address.empty() || m.moving) continue;  // not ready, or on its way already
    AddressState& want = addresses_[m.preferred % n];
    if (m.address == want.address.text) continue;
    if (want.failing) {
      // The list of probed addresses holds even if the new delay were zero: a second transport
      // preferring the same failing address is still passed over in this round.
      if (want.retry_at > now || std::find(probed.begin(), probed.end(), &want) != probed.end()) {
        continue;
      }
      // Meanwhile its back-off grows, so a backend that stays down costs a connect now and then.
      want.retry_at = now + want.backoff.NextDelay();
      probed.push_back(&want);
    }
    // Marked and counted before MoveTo, so that the report of its end finds the move on record.
    // Delist or MoveEnded frees the slot.
    m.moving = true;
    ++moves_;
    m.transport->MoveTo(want.address);
  }
}

void Target::Shutdown() {
  std::lock_guard lock(mtx_);
  // The exchange lets just the first call through. The count is reset together with the member
  // list, so late reports find no entry to subtract for.
  if (shut_.exchange(true, std::memory_order_acq_rel)) return;
  waiters_.clear();
  moves_ = 0;
  for (const Member& m : members_) m.transport->Shutdown();
  members_.clear();
}

void Target::ReleaseShared() {
  // Declared outside the locked block so that the transports are released after mtx_ is free; a
  // destructor that called Delist under the lock would block on it.
  std::array<std::shared_ptr<Transport>, kTransportsPerTarget> gone;
  {
    std::lock_guard lock(mtx_);
    gone.swap(shared_);
  }
}

}  // namespace morvalen::server_grpc

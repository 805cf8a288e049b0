// Target: everything one BackendClient keeps for one `gRpc.Addr`: the parsed target, the addresses
// it stands for (a name is resolved again when connections are re-established), which of them
// failed of late, and every transport to it: a small fixed set of shared ones that handles are
// bound to, spread over the client's I/O threads, and the local ones of the I/O threads that
// calls are made on (local_transports.h).
//
// Connections are spread over the addresses: every transport has a preferred address, taken in
// turn (the shared transports one after another, the local ones of each I/O thread starting one
// further than the thread before), so that the connections that carry the calls spread evenly.
// An attempt tries the preferred address first, then the least used ones, and the ones that
// failed of late last. The client's timer calls Rebalance every second: a transport that is not
// on its preferred address moves back to it once that address works, and an address that failed
// is tried again by one of its transports whenever its back-off has passed, so that a backend
// that comes back is used again.
//
// Transports are enlisted while they may be posted to: a local transport leaves the list, under
// the lock, before its context shuts down, so that whatever is posted to it under the lock finds
// its context alive. A transport sees its target only as its TransportHost, held weakly: the
// target owns its shared transports, I/O threads own their local ones, and no transport owns the
// target.
//
// Thread-safety: every operation may be called from any thread.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend_api/backend_health.h"
#include "backend_api/backoff.h"
#include "backend_api/dialer.h"
#include "backend_api/name_resolver.h"
#include "backend_api/target_address.h"
#include "backend_api/trace.h"
#include "backend_api/transport.h"
#include "commons/adaptive_mutex.h"
#include "commons/error.h"

namespace morvalen::server_grpc {

// The shared transports of a target: one HTTP/2 connection carries only so many calls a second.
inline constexpr int kTransportsPerTarget = 8;

// What a target uses of its client. The resolver and the I/O threads are used only while the
// target has not shut down (checked under its lock), and the client shuts every target down
// before it stops them: neither is held beyond that.
struct TargetServices {
  std::shared_ptr<BackendCommon> common;
  NameResolver* resolver = nullptr;
  std::function<H2Strand()> next_executor;  // the client's I/O threads in turn
};

class Target final : public TransportHost, public std::enable_shared_from_this<Target> {
 public:
  Target(std::string text, TargetServices services);
  Target(const Target&) = delete;
  Target& operator=(const Target&) = delete;
  ~Target();

  const std::string& text() const { return text_; }
  bool shut() const { return shut_.load(std::memory_order_acquire); }
  TraceRecorder& recorder() { return services_.common->recorder; }
  BackendHealth& health() { return services_.common->health; }
  // The :authority of every request, or empty: the address the connection went to.
  const std::string& authority() const { return authority_; }
  const std::optional<Tunnel>& tunnel() const { return tunnel_; }

  // ---- Handles and the shared transports.
  // The shared transport for a new handle: the next in turn, made (and connecting) when it was
  // not yet. When that one waits out its back-off while a sibling is ready, the handle gets the
  // sibling instead: it would fail its calls fast for a backend that is evidently back (and when
  // the sibling's connection has proven itself, the one waiting is asked to connect at once). A
  // transport still connecting keeps its turn: its calls wait for the connection.
  Result<std::shared_ptr<Transport>> AcquireTransport();
  // A shared transport that is open (ready), `preferred` when it is: for the calls of an I/O
  // thread whose own transports could not be opened for a reason of this process's. Null when
  // none is.
  std::shared_ptr<Transport> OpenShared(const Transport& preferred);
  // The number of the next I/O thread's set of local transports.
  unsigned NextLocalSet();

  // ---- Transports.
  // What a new transport of this target is made with.
  TransportSetup SetupForTransport();
  // `preferred` picks the transport's address (modulo their number). False once the target has
  // shut down: the transport is not to be used.
  bool Enlist(Transport& t, unsigned preferred);
  // Moves transports back to their preferred addresses, or tries one that failed again.
  void Rebalance();

  // ---- TransportHost: the transports' addresses and outcomes.
  std::optional<AddressOrder> AddressesFor(Transport& t, uint64_t attempt) override;
  void AddressesFailed(const std::vector<Address>& failed) override;
  void Connected(Transport& t, const Address& address) override;
  void AddressWorks(const Address& address) override;
  void Disconnected(Transport& t) override;
  void MoveEnded(Transport& t, const Address& address, bool moved) override;
  // Those still waiting out their back-off connect now, so that calls on them stop failing fast.
  void WakeWaiting() override;
  void Delist(Transport* t) override;

  // At most this many moves are under way at once.
  static constexpr size_t kMaxMoves = 8;

  // Shuts every transport down (calls in flight end with their error) and fails later calls.
  void Shutdown();
  // After Shutdown, once the client's I/O threads have ended: lets the shared transports go while
  // those threads' contexts still exist, whoever still holds the target.
  void ReleaseShared();

 private:
  struct Member {
    Transport* transport;  // delisted by its destructor, so never left dangling
    unsigned preferred;
    std::string address;  // the address its ready connection goes to; empty when none
    bool moving = false;
  };
  struct AddressState {
    explicit AddressState(Address a) : address(std::move(a)) {}
    Address address;
    bool failing = false;
    std::chrono::steady_clock::time_point retry_at;  // when a move may try it again
    ConnectBackoff backoff;
  };
  struct Waiter {
    Transport* transport;
    uint64_t attempt;
  };

  // All of these require mtx_.
  AddressOrder orderLocked(const Member* m);
  size_t usesLocked(const std::string& address) const;
  Member* memberLocked(const Transport* t);
  AddressState* addressLocked(const std::string& text);
  void markFailingLocked(AddressState& a, std::chrono::steady_clock::time_point now);
  void resolved(Resolution r);
  std::shared_ptr<Transport> makeShared(int index);

  const std::string text_;
  const TargetServices services_;
  std::string authority_;
  std::optional<Tunnel> tunnel_;
  std::string resolve_host_;  // empty: the addresses are fixed
  std::string resolve_port_;
  ConnectFailure unusable_;  // why a target that cannot be parsed or proxied has no address
  std::atomic<bool> shut_{false};
  std::atomic<unsigned> local_sets_{0};

  AdaptiveMutex mtx_;
  std::vector<AddressState> addresses_;
  std::vector<Member> members_;
  std::array<std::shared_ptr<Transport>, kTransportsPerTarget> shared_;
  unsigned next_slot_ = 0;  // the shared transport of the next handle
  bool resolving_ = false;
  std::optional<std::chrono::steady_clock::time_point> resolved_at_;
  ConnectFailure resolve_failure_;
  std::vector<Waiter> waiters_;
  size_t moves_ = 0;  // under way
};

}  // namespace morvalen::server_grpc

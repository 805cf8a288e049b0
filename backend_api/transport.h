// Transport: one of a target's ways to the backend. It holds the HTTP/2 connection new calls go
// on, made in the background as soon as the transport exists and remade after failures with
// grpc's back-off; the connections that are going away and finish their calls meanwhile; and the
// calls waiting for a connection or for room on it. Its life is one state value (idle,
// connecting, ready, transient failure, shut down), logged to a TransportLog that the events page
// lists.
//
// Each connection attempt goes over the target's addresses in the order the target gives (the
// least used first, those failing of late last). A ready transport can also be asked to move to
// another address: the new connection is made beside the current one, which keeps its calls and
// closes once they have ended, so that nothing is lost or held up by the move.
//
// A connection that becomes ready has yet to prove itself: it does once a call on it has been
// answered or it has stayed up for kSettleTime. One that goes away before counts as a failed
// attempt, as one refused would: the back-off grows, and a backend that says GOAWAY to every new
// connection is dialled after about 1 s, then 1.6 times later each time, not in a busy loop. Only
// a proven connection resets the back-off, counts as reachable (BackendHealth), and wakes the
// target's other transports that wait out theirs.
//
// Fail-fast: in transient failure the transport fails calls at once; calls waiting for a
// connection fail when the attempt does. When the attempt failed for a reason of this process's
// (no descriptor, no memory), the calls may go on another transport instead (H2Call::Divert), and
// the failure is logged at most once a second (BackendHealth::LocalFailure).
//
// A transport belongs to its target (or to the I/O thread it serves) and sees the target only
// through TransportHost: the addresses to try and where its outcomes go. It holds the host weakly,
// so ownership runs one way; once the host is gone, the transport is winding down and its
// attempts fail as on a closed client. The health it reports and the recorder it logs to are the
// backend client's, shared by all of its targets (BackendCommon), and held by each transport.
//
// Thread-safety: Start, Submit, Cancel, Shutdown, RetryNow, MoveTo, OfferAddresses and the
// accessors may be called from any thread while the transport's context lives; everything else
// runs on the transport's strand.
#pragma once

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "backend_api/backend_health.h"
#include "backend_api/backoff.h"
#include "backend_api/dialer.h"
#include "backend_api/h2/h2_call.h"
#include "backend_api/h2/h2_connection.h"
#include "backend_api/target_address.h"
#include "backend_api/trace.h"

namespace morvalen::server_grpc {

class Transport;

// The addresses for one connection attempt, in the order to try them, or why there are none.
struct AddressOrder {
  std::vector<Address> addresses;
  ConnectFailure failure;  // when `addresses` is empty
};

// What the targets of one BackendClient share, and may still use while they wind down after the
// client has shut down.
struct BackendCommon {
  TraceRecorder recorder;
  BackendHealth health;
};

// What a transport asks of its target: addresses for its attempts, and what became of them.
class TransportHost {
 public:
  // ---- Addresses.
  // The order for `t`'s attempt; nothing when a name is being resolved, and then the order comes
  // through Transport::OfferAddresses(attempt, ...).
  virtual std::optional<AddressOrder> AddressesFor(Transport& t, uint64_t attempt) = 0;
  virtual void AddressesFailed(const std::vector<Address>& failed) = 0;

  // ---- Outcomes.
  // `t` has a ready connection to `address`.
  virtual void Connected(Transport& t, const Address& address) = 0;
  // A connection to `address` proved itself: the address is no longer failing.
  virtual void AddressWorks(const Address& address) = 0;
  virtual void Disconnected(Transport& t) = 0;
  // The end of a move that the host asked for (Transport::MoveTo).
  virtual void MoveEnded(Transport& t, const Address& address, bool moved) = 0;
  // A backend that one transport reached again (on a connection that proved itself) is back for
  // all of them.
  virtual void WakeWaiting() = 0;
  // The transport is going: the host forgets it.
  virtual void Delist(Transport* t) = 0;

 protected:
  ~TransportHost() = default;
};

// What a transport is made with, besides its index and strand.
struct TransportSetup {
  std::weak_ptr<TransportHost> host;
  std::string target;            // the target's text, for the logs and errors
  std::string authority;         // the :authority of every request, or empty: the address
  std::optional<Tunnel> tunnel;  // the proxy to go through, if any
  std::shared_ptr<BackendCommon> common;
};

class Transport final : public H2ConnectionOwner, public std::enable_shared_from_this<Transport> {
 public:
  // A ready connection that stays up this long without an answered call has proven itself.
  static constexpr std::chrono::seconds kSettleTime{1};

  // `strand` must run one handler at a time (H2Strand).
  Transport(TransportSetup setup, int index, H2Strand strand);
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;
  ~Transport();

  void Start();
  void Submit(std::shared_ptr<H2Call> call);
  // Ends the call with `why` wherever it is: waiting, or on a stream (which is reset).
  void Cancel(std::shared_ptr<H2Call> call, Error why);
  // Closes every connection for good and ends the calls with "the client connection is closing".
  void Shutdown();
  // Shutdown done at once on the calling thread, for the owner of the transport's io_context
  // while that context shuts down and no thread runs it any more.
  void ShutdownInPlace();
  // In transient failure, tries to connect now instead of when the back-off ends.
  void RetryNow();
  // When ready, makes a connection to `address` and moves to it once it is ready; the target
  // hears how it went (Target::MoveEnded).
  void MoveTo(Address address);
  // The answer to a Target::AddressesFor that had to wait for a name to be resolved.
  void OfferAddresses(uint64_t attempt, AddressOrder order);

  TransportState State() const { return state_.load(std::memory_order_acquire); }
  // Ready on a connection that has proven itself: the backend is evidently there.
  bool Proven() const { return proven_.load(std::memory_order_acquire); }
  // In transient failure after an attempt that failed for a reason of this process's.
  bool FailedLocally() const { return failed_locally_.load(std::memory_order_relaxed); }
  // The calls submitted and not finished yet, and their request bytes: how busy the transport
  // is, counted from the moment Submit returns.
  size_t LoadCalls() const { return load_->calls.load(std::memory_order_relaxed); }
  size_t LoadBytes() const { return load_->bytes.load(std::memory_order_relaxed); }
  int index() const { return index_; }
  const std::shared_ptr<TransportLog>& log() const { return log_; }

 private:
  // The connection being made beside the current one, for a move.
  struct Move {
    Address address;
    std::shared_ptr<Dialer> dialer;
    std::shared_ptr<H2Connection> connection;
  };

  void OnConnectionReady(H2Connection& c) override;
  void OnConnectionCapacity(H2Connection& c) override;
  void OnConnectionDraining(H2Connection& c) override;
  void OnConnectionLost(H2Connection& c) override;
  void RetryCall(std::shared_ptr<H2Call> call) override;

  void submit(std::shared_ptr<H2Call> call);
  void cancel(std::shared_ptr<H2Call> call, Error why);
  void shutdown();
  void retryNow();
  void connect();
  void dial(uint64_t attempt, AddressOrder order);
  void startSession(uint64_t attempt, Connected connected);
  void attemptFailed(uint64_t attempt, const ConnectFailure& failure);
  // Waits out the back-off in transient failure, failing the calls waiting.
  void backOff(const ConnectFailure& failure);
  void prove();
  // The HTTP/2 session of the attempt failed: the next address, or the attempt has failed.
  void sessionFailed(const ConnectFailure& failure);
  // `how` it went, for the log entry when it had not proven itself.
  void connectionGone(bool carried, const std::string& how);
  void moveTo(Address address);
  void moveConnected(uint64_t move, Connected connected);
  void moveDone();
  void moveFailed(const std::optional<ConnectFailure>& failure);
  void dispatchPending();
  void failPending(const Error& why);
  // Fails the calls waiting as unavailable, each with the refusal it met before, if any; after a
  // local failure, those that can go on another transport go there instead.
  void failPendingUnavailable();
  // Ends a call this transport cannot carry now: on another transport after a local failure,
  // else unavailable.
  void refuse(std::shared_ptr<H2Call> call);
  void setState(TransportState state);
  std::string authorityFor(const Address& address) const;
  // To the host, unless it has gone.
  void addressesFailed(const std::vector<Address>& failed);
  void moveEnded(const Address& address, bool moved);
  // The host, or null once it has gone.
  std::shared_ptr<TransportHost> host() const { return setup_.host.lock(); }

  const TransportSetup setup_;
  const int index_;
  H2Strand strand_;
  const std::shared_ptr<TransportLog> log_;
  std::mutex state_mtx_;  // keeps the log in the order of the changes; Shutdown may race the strand
  std::atomic<TransportState> state_{TransportState::kIdle};
  std::atomic<bool> proven_{false};          // changes under state_mtx_; only while ready
  std::atomic<bool> failed_locally_{false};  // written on the strand

  // The I/O objects go when the transport shuts down, so that a transport that outlives its
  // context touches nothing of it.
  std::optional<boost::asio::steady_timer> attempt_timer_;
  std::optional<boost::asio::steady_timer> retry_timer_;
  std::optional<boost::asio::steady_timer> move_timer_;
  std::optional<boost::asio::steady_timer> settle_timer_;
  ConnectBackoff backoff_;
  uint64_t attempt_ = 0;   // the attempt under way; callbacks of older ones are stale
  uint64_t move_seq_ = 0;  // the same for moves
  std::atomic<bool> retry_asked_{false};  // one request on the strand at a time
  std::shared_ptr<Dialer> dialer_;
  Address address_;                        // where current_ goes
  std::vector<Address> untried_;           // while connecting: the addresses after address_
  std::shared_ptr<H2Connection> current_;  // new calls go here once it is ready
  std::optional<Move> move_;
  std::vector<std::shared_ptr<H2Connection>> draining_;
  std::deque<std::shared_ptr<H2Call>> pending_;
  const std::shared_ptr<H2Load> load_ = std::make_shared<H2Load>();
};

}  // namespace morvalen::server_grpc

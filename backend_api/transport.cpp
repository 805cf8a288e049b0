/*
 * Keeps one HTTP/2 connection to a backend target and runs calls over it, holding those that
 * cannot go out yet in a queue. The capitalised entry points mostly post to the strand, where the
 * lower-case methods change the connections, queue and timers without a lock; the state and its
 * proof have a mutex, since Shutdown sets them from outside. An attempt runs connect, dial,
 * startSession, OnConnectionReady, and a failure ends in backOff, which waits and connects again.
 * Raising attempt_ or move_seq_ turns late callbacks into no-ops. A move builds a second
 * connection beside the ready one.
 */
#include "backend_api/transport.h"

#include <algorithm>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <utility>

#include "backend_api/status.h"

namespace morvalen::server_grpc {
namespace {

namespace asio = boost::asio;

using SteadyClock = std::chrono::steady_clock;

// What a call that cannot be sent for want of a connection ends with: the refusal it met on a
// connection before, if it did; "the connection is unavailable" otherwise.
Error unavailableFor(const H2Call& call) {
  return call.refusal.ok() ? StatusError(kUnavailable, kConnectionUnavailable) : call.refusal;
}

}  // namespace

// Nothing connects here: Start needs shared_from_this, which works only once a shared_ptr owns the
// object. The log reads setup_.target because the setup parameter has been moved from by then, so
// setup_ must be declared before log_.
Transport::Transport(TransportSetup setup, int index, H2Strand strand)
    : setup_(std::move(setup)),
      index_(index),
      strand_(std::move(strand)),
      log_(std::make_shared<TransportLog>(setup_.target, index)) {
  attempt_timer_.emplace(strand_);
  retry_timer_.emplace(strand_);
  move_timer_.emplace(strand_);
  settle_timer_.emplace(strand_);
  log_->Record(TransportState::kIdle);
  setup_.common->recorder.RegisterTransportLog(log_);
  setup_.common->health.TransportMade();
}

// Posted handlers and timer waits hold a shared_ptr to the transport, so this runs when none of
// them is left. The state change does nothing if Shutdown came first.
Transport::~Transport() {
  if (std::shared_ptr<TransportHost> h = host()) h->Delist(this);
  setState(TransportState::kShutdown);
}

void Transport::Start() {
  asio::post(strand_, [self = shared_from_this()] { self->connect(); });
}

// The load is counted on the caller's thread, before the post, so it already includes calls the
// strand has not reached. A call with a 100-byte body adds 1 and 100 the first time and nothing
// when submitted again.
void Transport::Submit(std::shared_ptr<H2Call> call) {
  if (!call->load) {  // a call sent again keeps the count it has
    load_->calls.fetch_add(1, std::memory_order_relaxed);
    load_->bytes.fetch_add(call->Body().size(), std::memory_order_relaxed);
    call->load = load_;
  }
  asio::post(strand_, [self = shared_from_this(), call = std::move(call)]() mutable {
    self->submit(std::move(call));
  });
}

// Goes through the same strand as Submit, so a cancel posted after its submit finds the call where
// submit put it.
void Transport::Cancel(std::shared_ptr<H2Call> call, Error why) {
  asio::post(strand_,
             [self = shared_from_this(), call = std::move(call), why = std::move(why)]() mutable {
               self->cancel(std::move(call), std::move(why));
             });
}

void Transport::Shutdown() {
  // The state says so at once, as the handles' logs expect; the connections go on the strand.
  setState(TransportState::kShutdown);
  asio::post(strand_, [self = shared_from_this()] { self->shutdown(); });
}

// Does the work on the calling thread instead of posting it, so the caller must be on the strand
// or be sure that nothing else runs there.
void Transport::ShutdownInPlace() {
  setState(TransportState::kShutdown);
  shutdown();
}

void Transport::RetryNow() {
  // The flag folds a burst of requests into one post: until retryNow has cleared it, further calls
  // return here.
  if (retry_asked_.exchange(true, std::memory_order_acq_rel)) return;
  asio::post(strand_, [self = shared_from_this()] { self->retryNow(); });
}

void Transport::MoveTo(Address address) {
  asio::post(strand_, [self = shared_from_this(), address = std::move(address)]() mutable {
    self->moveTo(std::move(address));
  });
}

void Transport::OfferAddresses(uint64_t attempt, AddressOrder order) {
  // Answers an AddressesFor that returned nothing. The checks drop an order that comes after its
  // attempt has ended, and a second one for an attempt that is already dialling or has a
  // connection.
  asio::post(strand_, [self = shared_from_this(), attempt, order = std::move(order)]() mutable {
    if (attempt == self->attempt_ && self->State() == TransportState::kConnecting &&
        !self->dialer_ && !self->current_) {
      self->dial(attempt, std::move(order));
    }
  });
}

void Transport::retryNow() {
  // Cleared before the state is looked at, so a request that arrives from here on posts again
  // rather than being lost.
  retry_asked_.store(false, std::memory_order_release);
  if (State() != TransportState::kTransientFailure) return;
  retry_timer_->cancel();
  connect();
}

void Transport::submit(std::shared_ptr<H2Call> call) {
  if (call->finished) return;
  switch (State()) {
    case TransportState::kShutdown:
      return CompleteCall(std::move(call), StatusError(kCanceled, kConnectionClosing), -1);
    case TransportState::kTransientFailure:
      return refuse(std::move(call));
    case TransportState::kReady:
      // A new call goes straight out only when nobody waits; otherwise it would overtake the calls
      // in the queue.
      if (current_->HasRoom() && pending_.empty()) return current_->Submit(std::move(call));
      break;
    case TransportState::kIdle:
    case TransportState::kConnecting:
      break;
  }
  // Queued before connect, which can fail on the spot, for instance when the host is gone. backOff
  // then refuses what is in the queue, and this call must be among it.
  pending_.push_back(std::move(call));
  if (State() == TransportState::kIdle) connect();
}

// The call may be waiting, on the current connection or on a draining one, and is looked for in
// that order. It is completed with the reason even if none of them had it.
void Transport::cancel(std::shared_ptr<H2Call> call, Error why) {
  if (call->finished) return;
  auto it = std::find(pending_.begin(), pending_.end(), call);
  if (it != pending_.end()) {
    pending_.erase(it);
  } else if (!(current_ && current_->Cancel(*call))) {
    for (auto& c : draining_) {
      if (c->Cancel(*call)) break;
    }
  }
  CompleteCall(std::move(call), std::move(why), -1);
}

void Transport::shutdown() {
  // Raising both counters first makes callbacks of the dialers and timers that are already queued
  // return before they touch what is torn down below.
  ++attempt_;
  ++move_seq_;
  if (dialer_) dialer_->Cancel();
  dialer_.reset();
  const Error closing = StatusError(kCanceled, kConnectionClosing);
  if (move_) {
    if (move_->dialer) move_->dialer->Cancel();
    if (move_->connection) move_->connection->Shutdown(closing);
    move_.reset();
  }
  if (current_) current_->Shutdown(closing);
  current_.reset();
  for (auto& c : draining_) c->Shutdown(closing);
  draining_.clear();
  failPending(closing);
  // Destroying a timer cancels its wait. Code that can still run on the strand afterwards must
  // check the state or a counter before it uses a timer.
  attempt_timer_.reset();
  retry_timer_.reset();
  move_timer_.reset();
  settle_timer_.reset();
}

void Transport::connect() {
  // A Shutdown from another thread may still slip in after this check. setState then ignores
  // kConnecting, and the posted shutdown ends the attempt begun here.
  if (State() == TransportState::kShutdown) return;
  failed_locally_.store(false, std::memory_order_relaxed);
  const uint64_t attempt = ++attempt_;
  setState(TransportState::kConnecting);
  // Started before the addresses are asked for, so the time spent resolving the name counts
  // against the attempt too.
  attempt_timer_->expires_after(backoff_.ConnectTimeout());
  attempt_timer_->async_wait(asio::bind_executor(
      strand_, [self = shared_from_this(), attempt](boost::system::error_code ec) {
        if (ec) return;
        self->attemptFailed(attempt,
                            ConnectFailure{"connect to " + self->setup_.target + ": timed out"});
      }));
  std::shared_ptr<TransportHost> h = host();
  // Without a host there are no addresses; the empty order makes dial fail the attempt at once,
  // through the usual back-off.
  if (!h) return dial(attempt, AddressOrder{{}, ConnectFailure{kConnectionClosing}});
  // The order comes now, or through OfferAddresses once the name has been resolved.
  if (std::optional<AddressOrder> order = h->AddressesFor(*this, attempt)) {
    dial(attempt, std::move(*order));
  }
}

void Transport::dial(uint64_t attempt, AddressOrder order) {
  if (order.addresses.empty()) return attemptFailed(attempt, order.failure);
  dialer_ = std::make_shared<Dialer>(strand_, setup_.tunnel);
  // The deadline is that of the whole attempt, not of this dial. With a 20 s timeout, a second
  // dial begun after 12 s has 8 s left.
  dialer_->Start(
      std::move(order.addresses), attempt_timer_->expiry(),
      [self = shared_from_this(), attempt](std::optional<Connected> connected,
                                           ConnectFailure failure, std::vector<Address> failed) {
        if (attempt != self->attempt_) return;
        self->dialer_.reset();
        // Reported even when a later address connected: if A refused and B answered, A is marked
        // as failed while B gets its session.
        self->addressesFailed(failed);
        if (!connected) return self->attemptFailed(attempt, failure);
        self->startSession(attempt, std::move(*connected));
      });
}

void Transport::startSession(uint64_t attempt, Connected connected) {
  address_ = std::move(connected.address);
  // Kept for sessionFailed, which goes on with these addresses if the session breaks before it is
  // ready.
  untried_ = std::move(connected.untried);
  current_ = std::make_shared<H2Connection>(std::move(connected.socket), strand_,
                                            authorityFor(address_), this);
  if (!current_->Start(connected.early)) {
    // The true marks the failure as local: the address is not blamed, and backOff takes the delay
    // for local failures.
    attemptFailed(attempt,
                  ConnectFailure{"HTTP/2 session to " + address_.text + " not made", true});
  }
}

// Tries the remaining addresses within the same attempt. With A, B and C, where A refused and B
// connected but closed early, B is reported and C is dialled under the same attempt number and
// timer. With none left, or the time used up, the attempt fails, and attemptFailed reports the
// address itself.
void Transport::sessionFailed(const ConnectFailure& failure) {
  if (untried_.empty() || SteadyClock::now() >= attempt_timer_->expiry()) {
    return attemptFailed(attempt_, failure);
  }
  // A server that took the connection and then went away (one that is stopping, say) is the
  // address's failure, not yet the attempt's.
  addressesFailed({address_});
  current_->Shutdown(StatusError(kUnavailable, kConnectionUnavailable));
  current_.reset();
  dial(attempt_, AddressOrder{std::move(untried_), {}});
}

void Transport::attemptFailed(uint64_t attempt, const ConnectFailure& failure) {
  // The timer, the dialer and the session can each report a failure of one attempt. The first to
  // get here ends it, and the others no longer match.
  if (attempt != attempt_ || State() != TransportState::kConnecting) return;
  attempt_timer_->cancel();
  if (dialer_) dialer_->Cancel();
  dialer_.reset();
  if (current_) {
    // Connected, but the HTTP/2 session never became ready there.
    if (!failure.local) addressesFailed({address_});
    current_->Shutdown(StatusError(kUnavailable, kConnectionUnavailable));
    current_.reset();
  }
  backOff(failure);
}

void Transport::backOff(const ConnectFailure& failure) {
  ++attempt_;  // callbacks of the attempt, or of the ready connection, have nothing more to do
  // Set before the waiting calls are refused below, because refuse may divert a call after a local
  // failure instead of failing it.
  failed_locally_.store(failure.local, std::memory_order_relaxed);
  setState(TransportState::kTransientFailure);
  setup_.common->health.AttemptFailed(failure.reason);
  if (failure.local) setup_.common->health.LocalFailure(failure.reason);
  failPendingUnavailable();
  retry_timer_->expires_after(failure.local ? backoff_.LocalFailureDelay() : backoff_.NextDelay());
  retry_timer_->async_wait(
      asio::bind_executor(strand_, [self = shared_from_this()](boost::system::error_code ec) {
        // RetryNow may have connected already, after this wait had ended.
        if (!ec && self->State() == TransportState::kTransientFailure) self->connect();
      }));
}

void Transport::OnConnectionReady(H2Connection& c) {
  // A connection being set up for a move reports through the same callbacks as the current one;
  // comparing pointers tells them apart.
  if (move_ && &c == move_->connection.get()) return moveDone();
  if (&c != current_.get() || State() != TransportState::kConnecting) return;
  // The new number also names this ready period. If connect made it 4, it is 5 here and at least 6
  // once the connection is gone, so a settle wait left over from 5 proves nothing. A move leaves
  // it alone, so the wait carries over to the new connection.
  const uint64_t ready = ++attempt_;  // the attempt's timer and callbacks have nothing more to do
  attempt_timer_->cancel();
  if (std::shared_ptr<TransportHost> h = host()) h->Connected(*this, address_);
  setState(TransportState::kReady);
  settle_timer_->expires_after(kSettleTime);
  settle_timer_->async_wait(asio::bind_executor(
      strand_, [self = shared_from_this(), ready](boost::system::error_code ec) {
        if (!ec && ready == self->attempt_) self->prove();
      }));
  dispatchPending();
}

// The connection is what a backend that is there gives: the back-off starts afresh, the address
// counts as working, and the target's transports that wait out their back-off connect now.
void Transport::prove() {
  {
    // Check, flag and health count share the mutex with setState, so a Shutdown elsewhere cannot
    // come between them and each ConnectionProven is matched by one ProvenLost. The host is called
    // after the lock is released, as a call that led back to setState would lock it twice.
    std::lock_guard lock(state_mtx_);
    if (State() != TransportState::kReady || Proven()) return;
    proven_.store(true, std::memory_order_release);
    setup_.common->health.ConnectionProven();
  }
  settle_timer_->cancel();
  backoff_.Reset();
  if (std::shared_ptr<TransportHost> h = host()) {
    h->AddressWorks(address_);
    h->WakeWaiting();
  }
}

void Transport::OnConnectionCapacity(H2Connection& c) {
  // An answer on the current connection proves it at once, without waiting for the settle time.
  if (&c == current_.get() && !Proven() && c.answered()) prove();
  dispatchPending();
}

void Transport::OnConnectionDraining(H2Connection& c) {
  if (move_ && &c == move_->connection.get()) {
    return moveFailed(ConnectFailure{"HTTP/2 connection to " + move_->address.text +
                                     " went away before it was ready"});
  }
  if (&c != current_.get()) return;
  if (State() == TransportState::kConnecting) {
    return sessionFailed(
        ConnectFailure{"HTTP/2 connection to " + address_.text + " went away before it was ready"});
  }
  // Held here so that calls already on it can finish or be cancelled; connectionGone drops
  // current_, and OnConnectionLost removes this entry later.
  draining_.push_back(current_);
  const std::optional<uint32_t> goaway = c.goawayCode();
  connectionGone(
      c.carried(),
      goaway ? "went away (GOAWAY with error code " + std::to_string(*goaway) + ")" : "went away");
}

void Transport::OnConnectionLost(H2Connection& c) {
  if (move_ && &c == move_->connection.get()) {
    return moveFailed(ConnectFailure{"HTTP/2 connection to " + move_->address.text +
                                     " closed before it was ready"});
  }
  if (&c == current_.get()) {
    if (State() == TransportState::kConnecting) {
      return sessionFailed(
          ConnectFailure{"HTTP/2 connection to " + address_.text + " closed before it was ready"});
    }
    // Passing true keeps the waiting calls queued here. They go to the next connection if this one
    // was proven; otherwise backOff refuses them.
    return connectionGone(true, "closed");
  }
  auto it = std::find_if(draining_.begin(), draining_.end(),
                         [&c](const std::shared_ptr<H2Connection>& d) { return d.get() == &c; });
  if (it != draining_.end()) draining_.erase(it);
}

// The ready connection went away (lost, or draining on the peer's GOAWAY). One that had proven
// itself is made again at once; one that had not was no better than a failed attempt.
void Transport::connectionGone(bool carried, const std::string& how) {
  // Read first, because leaving kReady clears the proof.
  const bool proven = Proven();
  settle_timer_->cancel();
  // The calls that waited for this connection had their turn: it went away without taking one.
  // Were they to wait for the next, a peer that says GOAWAY to every new connection would keep
  // them waiting for good.
  if (!carried) failPendingUnavailable();
  current_.reset();
  // A move cannot outlast the connection it was to replace. The empty failure keeps its address
  // from being blamed.
  if (move_) moveFailed(std::nullopt);
  if (std::shared_ptr<TransportHost> h = host()) h->Disconnected(*this);
  // Shutdown sets the state before its work runs on the strand, so a connection can still be lost
  // in between; nothing may be started again then.
  if (State() == TransportState::kShutdown) return;
  // A peer that accepts and soon drops every connection ends up here each time. As prove never
  // ran, the back-off is not reset and no tight reconnect loop arises.
  if (!proven) {
    addressesFailed({address_});
    return backOff(ConnectFailure{"HTTP/2 connection to " + address_.text + " " + how +
                                  " before it had served a call"});
  }
  setState(TransportState::kIdle);
  connect();
}

// Runs submit in place, so it must be called on the strand. The state at that moment decides
// whether the call is sent, queued or refused.
void Transport::RetryCall(std::shared_ptr<H2Call> call) { submit(std::move(call)); }

void Transport::moveTo(Address address) {
  // One move at a time, and only from a ready connection to a different address. A request turned
  // down is still answered through moveEnded, so the host learns of it.
  if (State() != TransportState::kReady || move_ || address.text == address_.text) {
    return moveEnded(address, false);
  }
  const uint64_t move = ++move_seq_;
  move_.emplace(Move{address, std::make_shared<Dialer>(strand_, setup_.tunnel), nullptr});
  move_timer_->expires_after(backoff_.ConnectTimeout());
  move_timer_->async_wait(
      asio::bind_executor(strand_, [self = shared_from_this(), move](boost::system::error_code ec) {
        if (ec || move != self->move_seq_ || !self->move_) return;
        self->moveFailed(ConnectFailure{"connect " + self->move_->address.text + ": timed out"});
      }));
  move_->dialer->Start(
      {std::move(address)}, move_timer_->expiry(),
      [self = shared_from_this(), move](std::optional<Connected> connected, ConnectFailure failure,
                                        std::vector<Address>) {
        if (move != self->move_seq_ || !self->move_) return;
        self->move_->dialer.reset();
        if (!connected) return self->moveFailed(failure);
        self->moveConnected(move, std::move(*connected));
      });
}

void Transport::moveConnected(uint64_t, Connected connected) {
  // Stored in move_ before Start, since the connection's callbacks recognise a move by this
  // pointer.
  move_->connection = std::make_shared<H2Connection>(std::move(connected.socket), strand_,
                                                     authorityFor(move_->address), this);
  if (!move_->connection->Start(connected.early)) {
    moveFailed(ConnectFailure{"HTTP/2 session to " + move_->address.text + " not made", true});
  }
}

// The new connection is ready: new calls go there, the old one finishes its own and closes.
void Transport::moveDone() {
  ++move_seq_;
  move_timer_->cancel();
  // The state stays kReady throughout and current_ is never empty in between, so calls see no gap.
  std::shared_ptr<H2Connection> old = std::exchange(current_, std::move(move_->connection));
  address_ = std::move(move_->address);
  move_.reset();
  old->Retire();
  draining_.push_back(std::move(old));
  if (std::shared_ptr<TransportHost> h = host()) h->Connected(*this, address_);
  moveEnded(address_, true);
  dispatchPending();
}

// `failure` is set when the address is to blame.
void Transport::moveFailed(const std::optional<ConnectFailure>& failure) {
  ++move_seq_;
  move_timer_->cancel();
  // Taken out of the member before anything is cancelled, so a callback set off by the cancelling
  // finds no move and does not fail it twice. The current connection stays as it is.
  Move move = std::move(*move_);
  move_.reset();
  if (move.dialer) move.dialer->Cancel();
  if (move.connection) move.connection->Shutdown(StatusError(kUnavailable, kTransportClosing));
  if (failure && !failure->local) addressesFailed({move.address});
  moveEnded(move.address, false);
}

void Transport::dispatchPending() {
  // Room and connection are checked anew for each call, as each Submit may use up the one or cost
  // the other.
  while (!pending_.empty() && current_ && current_->HasRoom()) {
    std::shared_ptr<H2Call> call = std::move(pending_.front());
    pending_.pop_front();
    if (!call->finished) current_->Submit(std::move(call));
  }
}

void Transport::failPending(const Error& why) {
  std::deque<std::shared_ptr<H2Call>> calls;
  // Emptied before any call is completed, so that one queued as a result joins a fresh queue and
  // does not disturb the loop.
  calls.swap(pending_);
  for (auto& call : calls) CompleteCall(std::move(call), why, -1);
}

void Transport::failPendingUnavailable() {
  std::deque<std::shared_ptr<H2Call>> calls;
  calls.swap(pending_);
  for (auto& call : calls) refuse(std::move(call));
}

void Transport::refuse(std::shared_ptr<H2Call> call) {
  if (call->finished) return;
  if (FailedLocally() && call->Divert()) return;
  // Worked out on its own line: as an argument beside std::move(call) it might be evaluated after
  // the move and read through a null pointer.
  Error why = unavailableFor(*call);
  CompleteCall(std::move(call), std::move(why), -1);
}

void Transport::setState(TransportState state) {
  std::lock_guard lock(state_mtx_);
  TransportState now = State();
  // Shutdown is final, and a repeated state is neither logged nor counted. The lock keeps the
  // state, its log and the health counts in the same order when Shutdown comes from another
  // thread.
  if (now == state || now == TransportState::kShutdown) return;
  state_.store(state, std::memory_order_release);
  log_->Record(state);
  setup_.common->health.StateChanged(now, state);
  // Only a ready transport is proven.
  if (proven_.exchange(false, std::memory_order_acq_rel)) setup_.common->health.ProvenLost();
}

std::string Transport::authorityFor(const Address& address) const {
  // A configured authority is used whichever address is connected; without one, each connection
  // names its own address.
  return setup_.authority.empty() ? address.text : setup_.authority;
}

void Transport::addressesFailed(const std::vector<Address>& failed) {
  if (std::shared_ptr<TransportHost> h = host()) h->AddressesFailed(failed);
}

void Transport::moveEnded(const Address& address, bool moved) {
  if (std::shared_ptr<TransportHost> h = host()) h->MoveEnded(*this, address, moved);
}

}  // namespace morvalen::server_grpc

/*
 * Keeps a connection to one target going and carries calls over it. The public methods post to the
 * strand, where their lower-case counterparts work. connect() resolves, dials, opens a tunnel if
 * there is a proxy and starts a session; once that is ready, the calls in pending_ go out. A
 * failed attempt fails those calls and arms the back-off timer, while a ready connection that is
 * lost or drains is replaced at once. attempt_ rises whenever an attempt starts or ends, so
 * callbacks of an earlier one find themselves stale and return.
 */
#include "backend_api/h2/h2_transport.h"

#include <algorithm>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <utility>

#include "backend_api/client_conn_proxy.h"
#include "backend_api/h2/h2_tunnel.h"
#include "backend_api/status.h"

namespace morvalen::server_grpc {
namespace {

namespace asio = boost::asio;

std::optional<ProxyAddress> proxyFor(const std::string& target) {
  std::string uri = ProxyForAddress(target);
  if (uri.empty()) return std::nullopt;
  Result<ProxyAddress> p = ParseProxy(uri);
  if (!p.ok()) return std::nullopt;
  return std::move(*p);
}

}  // namespace

H2Transport::H2Transport(const std::string& target, int index, const asio::any_io_executor& ex,
                         std::function<void()> on_ready)
    : target_(target),
      index_(index),
      on_ready_(std::move(on_ready)),
      strand_(ex),
      log_(std::make_shared<ChannelLog>(target, index)),
      dest_(ParseTarget(target)),
      proxy_(proxyFor(target)),
      resolver_(strand_),
      socket_(strand_),
      connect_timer_(strand_),
      retry_timer_(strand_) {
  log_->Record(ChannelState::kIdle);
  RegisterChannelLog(log_);
}

H2Transport::~H2Transport() {
  if (State() != ChannelState::kShutdown) log_->Record(ChannelState::kShutdown);
}

void H2Transport::Start() {
  asio::post(strand_, [self = shared_from_this()] { self->connect(); });
}

void H2Transport::Submit(std::shared_ptr<H2Call> call) {
  if (!call->load) {  // a call sent again keeps the count it has
    // Counted before the post, so the load includes calls still on their way to the strand.
    load_->calls.fetch_add(1, std::memory_order_relaxed);
    load_->bytes.fetch_add(call->Body().size(), std::memory_order_relaxed);
    call->load = load_;
  }
  asio::post(strand_, [self = shared_from_this(), call = std::move(call)]() mutable {
    self->submit(std::move(call));
  });
}

void H2Transport::Cancel(std::shared_ptr<H2Call> call, Error why) {
  asio::post(strand_,
             [self = shared_from_this(), call = std::move(call), why = std::move(why)]() mutable {
               self->cancel(std::move(call), std::move(why));
             });
}

void H2Transport::Shutdown() {
  // The state says so at once, as the handles' logs expect; the connections go on the strand.
  setState(ChannelState::kShutdown);
  asio::post(strand_, [self = shared_from_this()] { self->shutdown(); });
}

// For a context that no thread runs any more: a posted handler would not run there, so the
// teardown happens in the caller.
void H2Transport::ShutdownInPlace() {
  setState(ChannelState::kShutdown);
  shutdown();
}

void H2Transport::RetryNow() {
  if (retry_asked_.exchange(true, std::memory_order_acq_rel)) return;
  asio::post(strand_, [self = shared_from_this()] { self->retryNow(); });
}

void H2Transport::retryNow() {
  // Cleared before the checks, so that a request arriving from here on is posted anew; those made
  // earlier were folded into this one.
  retry_asked_.store(false, std::memory_order_release);
  if (shut_ || connecting_ || State() != ChannelState::kTransientFailure) return;
  retry_timer_.cancel();
  connect();
}

void H2Transport::submit(std::shared_ptr<H2Call> call) {
  if (call->finished) return;
  // Shutdown() sets the state before its posted shutdown() sets shut_, so a call that arrives in
  // between is refused too.
  if (shut_ || State() == ChannelState::kShutdown)
    return CompleteCall(std::move(call), StatusError(kCanceled, kConnectionClosing), -1);
  if (State() == ChannelState::kTransientFailure) {
    return CompleteCall(std::move(call), StatusError(kUnavailable, kConnectionUnavailable), -1);
  }
  // With calls already waiting, a new one queues behind them instead of overtaking.
  if (current_ && current_->HasRoom() && pending_.empty()) return current_->Submit(std::move(call));
  pending_.push_back(std::move(call));
  if (!connecting_ && !current_) connect();
}

void H2Transport::cancel(std::shared_ptr<H2Call> call, Error why) {
  if (call->finished) return;
  // The call is either still waiting here or on a stream of the current or a draining connection,
  // which then resets that stream. Its completion comes from the end of this method in each case.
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

void H2Transport::shutdown() {
  // Set first, so that a call handed back through RetryCall while the connections close is refused
  // by submit() and not queued.
  shut_ = true;
  ++attempt_;
  connecting_ = false;
  connect_timer_.cancel();
  retry_timer_.cancel();
  resolver_.cancel();
  boost::system::error_code ec;
  socket_.close(ec);
  if (current_) current_->Shutdown();
  current_.reset();
  for (auto& c : draining_) c->Shutdown();
  draining_.clear();
  failPending(StatusError(kCanceled, kConnectionClosing));
}

void H2Transport::connect() {
  if (shut_) return;
  uint64_t attempt = ++attempt_;
  connecting_ = true;
  setState(ChannelState::kConnecting);
  // attemptFailed does nothing unless connecting_ is set, so this check comes after it; a target
  // that did not parse then goes through the back-off like an unreachable one.
  if (!dest_.ok()) return attemptFailed(attempt);
  // One timer spans resolving, dialling, the tunnel and the wait for the peer's settings; on
  // success it is OnConnectionReady that stops it.
  connect_timer_.expires_after(backoff_.ConnectTimeout());
  connect_timer_.async_wait(asio::bind_executor(
      strand_, [self = shared_from_this(), attempt](boost::system::error_code ec) {
        if (!ec) self->attemptFailed(attempt);
      }));
  const HostPort& at = proxy_ ? proxy_->at : *dest_;
  resolver_.async_resolve(
      at.host, at.port,
      asio::bind_executor(strand_, [self = shared_from_this(), attempt](
                                       boost::system::error_code ec,
                                       asio::ip::tcp::resolver::results_type results) {
        if (attempt != self->attempt_) return;
        if (ec) return self->attemptFailed(attempt);
        asio::async_connect(
            self->socket_, results,
            asio::bind_executor(self->strand_, [self, attempt](boost::system::error_code ec,
                                                               const asio::ip::tcp::endpoint&) {
              if (attempt != self->attempt_) return;
              if (ec) return self->attemptFailed(attempt);
              self->onConnected(attempt);
            }));
      }));
}

void H2Transport::onConnected(uint64_t attempt) {
  if (!proxy_) return startSession(attempt, {});
  OpenTunnel(socket_, strand_, dest_->Authority(), proxy_->userinfo,
             [self = shared_from_this(), attempt](bool ok, std::string early) {
               if (attempt != self->attempt_) return;
               if (!ok) return self->attemptFailed(attempt);
               self->startSession(attempt, early);
             });
}

void H2Transport::startSession(uint64_t attempt, const std::string& early) {
  current_ = std::make_shared<H2Connection>(std::move(socket_), strand_, dest_->Authority(), this);
  // The connection owns the old socket now; the next connect() needs a fresh one.
  socket_ = asio::ip::tcp::socket(strand_);
  if (!current_->Start(early)) attemptFailed(attempt);
}

// The timer, the resolver and the session may each report the same attempt. The first report
// raises attempt_ and clears connecting_, so later ones stop at the check.
void H2Transport::attemptFailed(uint64_t attempt) {
  if (attempt != attempt_ || !connecting_ || shut_) return;
  ++attempt_;
  connecting_ = false;
  connect_timer_.cancel();
  resolver_.cancel();
  boost::system::error_code ec;
  socket_.close(ec);
  if (current_) current_->Shutdown();
  current_.reset();
  // Changed before the waiting calls fail, so that a call reaching submit() meanwhile fails at
  // once and does not join the queue.
  setState(ChannelState::kTransientFailure);
  failPending(StatusError(kUnavailable, kConnectionUnavailable));
  retry_timer_.expires_after(backoff_.NextDelay());
  retry_timer_.async_wait(
      asio::bind_executor(strand_, [self = shared_from_this()](boost::system::error_code ec) {
        // RetryNow may have connected already, after this wait had ended.
        if (!ec && !self->connecting_ && self->State() == ChannelState::kTransientFailure) {
          self->connect();
        }
      }));
}

void H2Transport::OnConnectionReady(H2Connection& c) {
  if (&c != current_.get() || !connecting_) return;
  ++attempt_;  // the attempt's timer and callbacks have nothing more to do
  connecting_ = false;
  connect_timer_.cancel();
  backoff_.Reset();
  setState(ChannelState::kReady);
  dispatchPending();
  if (on_ready_) on_ready_();
}

void H2Transport::OnConnectionCapacity(H2Connection&) { dispatchPending(); }

void H2Transport::OnConnectionDraining(H2Connection& c) {
  if (&c != current_.get()) return;
  // A GOAWAY before the connection became ready counts as a failed attempt, so the next one waits
  // out the back-off.
  if (connecting_) return attemptFailed(attempt_);
  // The calls that waited for this connection had their turn: it went away without taking one.
  // Were they to wait for the next, a peer that says GOAWAY to every new connection would keep
  // them waiting for good.
  if (!c.carried()) failPending(StatusError(kUnavailable, kConnectionUnavailable));
  // Held here so that its running streams can finish and cancel() can still find them;
  // OnConnectionLost drops it.
  draining_.push_back(std::move(current_));
  current_.reset();
  setState(ChannelState::kIdle);
  connect();
}

void H2Transport::OnConnectionLost(H2Connection& c) {
  if (&c == current_.get()) {
    if (connecting_) return attemptFailed(attempt_);
    // Calls in pending_ are kept and wait for the connection that connect() starts now.
    current_.reset();
    setState(ChannelState::kIdle);
    return connect();
  }
  auto it = std::find_if(draining_.begin(), draining_.end(),
                         [&c](const std::shared_ptr<H2Connection>& d) { return d.get() == &c; });
  if (it != draining_.end()) draining_.erase(it);
}

void H2Transport::RetryCall(std::shared_ptr<H2Call> call) { submit(std::move(call)); }

void H2Transport::dispatchPending() {
  // Room is asked for anew each time, since every submitted call may use up the peer's stream
  // limit. With room for 2 and 5 unfinished calls waiting, 3 stay queued until
  // OnConnectionCapacity.
  while (!pending_.empty() && current_ && current_->HasRoom()) {
    std::shared_ptr<H2Call> call = std::move(pending_.front());
    pending_.pop_front();
    if (!call->finished) current_->Submit(std::move(call));
  }
}

void H2Transport::failPending(const Error& why) {
  std::deque<std::shared_ptr<H2Call>> calls;
  calls.swap(pending_);
  for (auto& call : calls) CompleteCall(std::move(call), why, -1);
}

void H2Transport::setState(ChannelState state) {
  // Shutdown() may be called off the strand, so the lock makes the test, the store and the log
  // entry one step. kShutdown is final: a connect() that was already queued cannot turn it back
  // into kConnecting.
  std::lock_guard lock(state_mtx_);
  ChannelState now = State();
  if (now == state || now == ChannelState::kShutdown) return;
  state_.store(state, std::memory_order_release);
  log_->Record(state);
}

}  // namespace morvalen::server_grpc

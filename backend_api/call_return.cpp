#include "backend_api/call_return.h"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <utility>
#include <vector>

namespace morvalen::server_grpc {

namespace asio = boost::asio;

namespace {

// Posts `handler` with `result` to `ex`; `keep` goes there too, and is released once it has run.
// Everything is taken by value: the call that held them may be gone once the post is made.
void postResult(Executor ex, CallReturn::Handler handler, Result<ServerOutput> result,
                std::shared_ptr<void> keep) {
  asio::post(ex, [handler = std::move(handler), result = std::move(result),
                  keep = std::move(keep)]() mutable { std::move(handler)(std::move(result)); });
}

// The gate of a context that no one made one for, closed as the context shuts down.
class ContextGate final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit ContextGate(asio::execution_context& ctx)
      : service(ctx), gate(std::make_shared<ReturnGate>()) {}

  const std::shared_ptr<ReturnGate> gate;

 private:
  void shutdown() override { gate->Close(); }
};

}  // namespace

std::shared_ptr<ReturnGate> ReturnGate::OfContext(const Executor& ex) {
  asio::execution_context& ctx = asio::query(ex, asio::execution::context);
  return asio::use_service<ContextGate>(ctx).gate;
}

void ReturnGate::enter(CallReturn& r) {
  if (r.here_) {
    if (here_open_) link(here_, r);
    return;
  }
  std::lock_guard lock(mu_);
  if (!open_) return;  // the handler is destroyed with the call's state
  link(elsewhere_, r);
  if (waiting_elsewhere_++ == 0) {
    work_.emplace(asio::prefer(r.ex_, asio::execution::outstanding_work.tracked));
  }
}

bool ReturnGate::deliver(CallReturn& r, Result<ServerOutput> result, std::shared_ptr<void>& keep) {
  Executor ex = r.ex_;
  if (r.here_) {
    if (!r.waiting_) return false;
    unlink(here_, r);
    postResult(std::move(ex), std::move(r.handler_), std::move(result), std::move(keep));
    return true;
  }
  std::lock_guard lock(mu_);
  if (!r.waiting_) return false;
  // `r` may be gone as soon as the completion is posted; the context cannot be, while the lock
  // is held, since closing the gate takes the lock too. The work is released only after the post,
  // which counts as work itself, so the context never runs dry in between.
  CallReturn::Handler handler = std::move(r.handler_);
  removeLocked(r);
  postResult(std::move(ex), std::move(handler), std::move(result), std::move(keep));
  if (waiting_elsewhere_ == 0) work_.reset();
  return true;
}

bool ReturnGate::post(const Executor& ex, std::function<void()> f) {
  std::lock_guard lock(mu_);
  if (!open_) return false;
  asio::post(ex, std::move(f));
  return true;
}

// Where a call's state is released when its thread ended first, the call is no longer waiting,
// and neither list is touched.
void ReturnGate::leave(CallReturn& r) {
  if (r.here_) {
    if (r.waiting_) unlink(here_, r);
    return;
  }
  std::lock_guard lock(mu_);
  if (!r.waiting_) return;
  removeLocked(r);
  if (waiting_elsewhere_ == 0) work_.reset();
}

void ReturnGate::Close() {
  std::vector<CallReturn::Handler> orphans;
  std::optional<Executor> work;
  {
    std::lock_guard lock(mu_);
    open_ = false;
    while (elsewhere_) {
      orphans.push_back(std::move(elsewhere_->handler_));
      removeLocked(*elsewhere_);
    }
    work.swap(work_);
  }
  here_open_ = false;
  while (here_) {
    orphans.push_back(std::move(here_->handler_));
    unlink(here_, *here_);
  }
  // Destroying a handler ends the coroutine that awaited it, and the I/O objects in its frame.
}

void ReturnGate::removeLocked(CallReturn& r) {
  unlink(elsewhere_, r);
  --waiting_elsewhere_;
}

void ReturnGate::link(CallReturn*& head, CallReturn& r) {
  r.next_ = head;
  if (head) head->prev_ = &r;
  head = &r;
  r.waiting_ = true;
}

void ReturnGate::unlink(CallReturn*& head, CallReturn& r) {
  if (r.prev_) r.prev_->next_ = r.next_;
  if (r.next_) r.next_->prev_ = r.prev_;
  if (head == &r) head = r.next_;
  r.prev_ = r.next_ = nullptr;
  r.waiting_ = false;
}

CallReturn::CallReturn(Handler handler, const Executor& ex)
    : ex_(asio::prefer(ex, asio::execution::outstanding_work.untracked)),
      handler_(std::move(handler)) {}

CallReturn::~CallReturn() {
  if (gate_) gate_->leave(*this);
}

void CallReturn::Route(std::shared_ptr<ReturnGate> gate, bool here) {
  gate_ = std::move(gate);
  here_ = here;
  gate_->enter(*this);
}

void CallReturn::RouteElsewhere() {
  if (!gate_ || !here_) return;
  gate_->leave(*this);
  here_ = false;
  gate_->enter(*this);
}

bool CallReturn::Deliver(Result<ServerOutput> result, std::shared_ptr<void>& keep) {
  if (gate_) {
    std::shared_ptr<ReturnGate> gate = gate_;  // `this` may go with `keep`
    return gate->deliver(*this, std::move(result), keep);
  }
  postResult(ex_, std::move(handler_), std::move(result), std::move(keep));
  return true;
}

bool CallReturn::Post(std::function<void()> f) {
  if (gate_) return gate_->post(ex_, std::move(f));
  asio::post(ex_, std::move(f));
  return true;
}

}  // namespace morvalen::server_grpc

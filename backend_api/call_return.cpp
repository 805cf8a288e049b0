#include "backend_api/call_return.h"

#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace morvalen::server_grpc {

namespace asio = boost::asio;

// The calls waiting to return to one execution context.
class ReturnGate {
 public:
  static std::shared_ptr<ReturnGate> Of(const Executor& ex);

  void Enter(CallReturn& r, const Executor& ex) {
    std::lock_guard lock(mu_);
    if (!open_) return;  // the handler is destroyed with the call's state
    r.next_ = head_;
    if (head_) head_->prev_ = &r;
    head_ = &r;
    r.waiting_ = true;
    if (waiting_++ == 0) work_.emplace(asio::prefer(ex, asio::execution::outstanding_work.tracked));
  }

  bool Deliver(CallReturn& r, Result<ServerOutput> result, std::shared_ptr<void>& keep) {
    std::lock_guard lock(mu_);
    if (!r.waiting_) return false;
    unlink(r);
    Executor ex = r.ex_;
    // `r` may be gone as soon as the completion is posted; the context cannot be, while the lock
    // is held, since its shutdown takes the lock too. The work is released only after the post,
    // which counts as work itself, so the context never runs dry in between.
    asio::post(ex, [handler = std::move(r.handler_), result = std::move(result),
                    keep = std::move(keep)]() mutable { std::move(handler)(std::move(result)); });
    if (--waiting_ == 0) work_.reset();
    return true;
  }

  bool Post(const Executor& ex, std::function<void()> f) {
    std::lock_guard lock(mu_);
    if (!open_) return false;
    asio::post(ex, std::move(f));
    return true;
  }

  void Leave(CallReturn& r) {
    std::lock_guard lock(mu_);
    if (!r.waiting_) return;
    unlink(r);
    if (--waiting_ == 0) work_.reset();
  }

  // Called while the context shuts down, before its scheduler and I/O services do.
  void Shutdown() {
    std::vector<CallReturn::Handler> orphans;
    std::optional<Executor> work;
    {
      std::lock_guard lock(mu_);
      open_ = false;
      while (head_) {
        CallReturn& r = *head_;
        orphans.push_back(std::move(r.handler_));
        unlink(r);
      }
      waiting_ = 0;
      work.swap(work_);
    }
    // Destroying a handler ends the coroutine that awaited it, and the I/O objects in its frame.
  }

 private:
  void unlink(CallReturn& r) {
    if (r.prev_) r.prev_->next_ = r.next_;
    if (r.next_) r.next_->prev_ = r.prev_;
    if (head_ == &r) head_ = r.next_;
    r.prev_ = r.next_ = nullptr;
    r.waiting_ = false;
  }

  std::mutex mu_;
  bool open_ = true;
  CallReturn* head_ = nullptr;
  size_t waiting_ = 0;
  std::optional<Executor> work_;  // held while any call waits
};

namespace {

class ReturnGateService final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit ReturnGateService(asio::execution_context& ctx)
      : service(ctx), gate(std::make_shared<ReturnGate>()) {}

  const std::shared_ptr<ReturnGate> gate;

 private:
  void shutdown() override { gate->Shutdown(); }
};

}  // namespace

std::shared_ptr<ReturnGate> ReturnGate::Of(const Executor& ex) {
  asio::execution_context& ctx = asio::query(ex, asio::execution::context);
  return asio::use_service<ReturnGateService>(ctx).gate;
}

CallReturn::CallReturn(Handler handler, const Executor& ex)
    : ex_(asio::prefer(ex, asio::execution::outstanding_work.untracked)),
      handler_(std::move(handler)) {
  gate_ = ReturnGate::Of(ex_);
  gate_->Enter(*this, ex_);
}

CallReturn::~CallReturn() { gate_->Leave(*this); }

bool CallReturn::Deliver(Result<ServerOutput> result, std::shared_ptr<void>& keep) {
  std::shared_ptr<ReturnGate> gate = gate_;  // `this` may go with `keep`
  return gate->Deliver(*this, std::move(result), keep);
}

bool CallReturn::Post(std::function<void()> f) { return gate_->Post(ex_, std::move(f)); }

}  // namespace morvalen::server_grpc

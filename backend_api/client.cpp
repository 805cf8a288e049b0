// The stub: Exec as a unary call on a transport of the awaiting I/O thread, or else on the
// connection's shared one.
#include "backend_api/client.h"

#include <atomic>
#include <boost/asio/async_result.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

#include "backend_api/call_return.h"
#include "backend_api/conn_handle.h"
#include "backend_api/contract.h"
#include "backend_api/h2/h2_call.h"
#include "backend_api/local_transports.h"
#include "backend_api/status.h"
#include "backend_api/thread_calls.h"
#include "backend_api/trace.h"

namespace morvalen::server_grpc {
namespace {

namespace asio = boost::asio;
using ExecHandler = CallReturn::Handler;

// One Exec from start to completion. The transport completes the call on its own strand; the
// result is handed to the awaiting coroutine's executor, and the call's state is released there.
class CallState final : public ConnHandle::Call,
                        public H2Call,
                        public std::enable_shared_from_this<CallState> {
 public:
  CallState(std::shared_ptr<ConnHandle> conn, ExecHandler handler, const Executor& ex)
      : conn_(std::move(conn)), return_(std::move(handler), ex) {}

  // On the awaiting executor; `thread` is the awaiting I/O thread's, or null.
  void Start(EncodedInput in, ThreadCalls* thread, std::shared_ptr<const CallMetadata> metadata) {
    body_ = std::move(in.wire);
    this->metadata = std::move(metadata);
    if (!conn_) return refuse(StatusError(kUnavailable, kConnectionUnavailable));
    if (conn_->closed() || conn_->target().shut()) {
      return refuse(StatusError(kCanceled, kConnectionClosing));
    }
    if (thread && !thread->RunningHere()) thread = nullptr;
    std::shared_ptr<Transport> local = thread ? thread->transports().For(conn_->target()) : nullptr;
    shared_ = conn_->sharedTransport();
    // The thread's own transports could not be opened for a reason of this process's: the call
    // goes on one that is open rather than failing.
    if (local && local->FailedLocally()) {
      if (std::shared_ptr<Transport> open = conn_->target().OpenShared(*shared_)) {
        shared_ = std::move(open);
        local.reset();
      }
    }
    return_.Route(thread ? thread->gate() : ReturnGate::OfContext(return_.executor()),
                  local != nullptr);
    Transport& transport = local ? *local : *shared_;
    // Fail-fast: a transport in transient failure fails the call without waiting for it.
    if (transport.State() == TransportState::kTransientFailure) {
      return refuse(StatusError(kUnavailable, kConnectionUnavailable));
    }
    const auto size = static_cast<int64_t>(body_.size()) - kMessagePrefixSize;
    if (size + kMessagePrefixSize > kMaxMessageSize) {
      return refuse(SendTooLargeError(size + kMessagePrefixSize));
    }
    trace_.Begin(conn_->target().recorder(), conn_->id(), transport.index(), size);
    if (local) {
      local_ = local;
      on_local_.store(true, std::memory_order_relaxed);
    }
    if (!conn_->Track(shared_from_this())) {
      return finish(StatusError(kCanceled, kConnectionClosing), -1);
    }
    transport.Submit(shared_from_this());
  }

  // From any thread: the connection is closing.
  void Cancel() override { cancelWith(StatusError(kCanceled, kConnectionClosing)); }
  // On the awaiting executor, when the call's deadline has passed.
  void Expire() { cancelWith(StatusError(kDeadlineExceeded, kDeadlineExceededDesc)); }

  const std::string& Body() const override { return body_; }

  // On the local transport's strand, which is the awaiting executor.
  bool Divert() override {
    if (!on_local_.load(std::memory_order_relaxed)) return false;
    std::shared_ptr<Transport> open = conn_->target().OpenShared(*shared_);
    if (!open) return false;
    ReleaseLoad(*this);
    return_.RouteElsewhere();  // it completes on the shared transport's thread now
    shared_ = std::move(open);
    // After shared_: a Cancel that finds the call no longer local goes there.
    on_local_.store(false, std::memory_order_release);
    local_.reset();
    shared_->Submit(shared_from_this());
    return true;
  }

  // On the transport's strand.
  void Finish(std::shared_ptr<H2Call> self, Result<std::string> message,
              int64_t reply_bytes) override {
    self_ = std::static_pointer_cast<CallState>(std::move(self));
    conn_->Untrack(this);
    // The request has gone; with a big one, its bytes would stand beside the reply's.
    std::string().swap(body_);
    if (!message.ok()) return finish(message.error(), reply_bytes);
    int64_t size = static_cast<int64_t>(message->size());
    if (size > kMaxMessageSize) return finish(ReceiveTooLargeError(size), size);
    ServerOutput out;
    if (!out.ParseFromString(*message)) return finish(UnmarshalError(), size);
    // Fields the contract does not know go with the message: the output takes the result alone.
    conn_->target().health().CallSucceeded(trace_.End(kOK, "", size));
    complete(std::move(out));
  }

 private:
  // A local transport is reached through the awaiting context, and only while its thread has not
  // ended; when it has, its transports have ended the call already. A call that has finished
  // meanwhile is left as it is; one diverted meanwhile (on that same thread) is on a shared
  // transport by then.
  void cancelWith(Error why) {
    if (!on_local_.load(std::memory_order_acquire)) {
      return shared_->Cancel(shared_from_this(), std::move(why));
    }
    return_.Post([self = shared_from_this(), why = std::move(why)]() mutable {
      if (!self->on_local_.load(std::memory_order_relaxed)) {
        return self->shared_->Cancel(self, std::move(why));
      }
      if (std::shared_ptr<Transport> t = self->local_.lock()) t->Cancel(self, std::move(why));
    });
  }

  void refuse(Error err) {
    std::string().swap(body_);
    if (conn_)
      trace_.Begin(conn_->target().recorder(), conn_->id(), conn_->transport().index(), -1);
    finish(std::move(err), -1);
  }

  void finish(Error err, int64_t reply_bytes) {
    const RpcStatus* st = StatusOf(err);
    trace_.End(st ? st->code : -1, err.Text(), reply_bytes);
    complete(std::move(err));
  }

  // Never inline: the initiating coroutine may still be suspending, and it must resume on its own
  // executor. From here on the posted completion owns the call's state; when the awaiting context
  // is gone, the state goes here.
  void complete(Result<ServerOutput> result) {
    std::shared_ptr<void> keep = self_ ? std::move(self_) : shared_from_this();
    return_.Deliver(std::move(result), keep);
  }

  std::shared_ptr<ConnHandle> conn_;
  // A local transport belongs to its context and must go with it. A call ended by another thread
  // may be released there after that context is gone, so it holds the transport weakly.
  std::weak_ptr<Transport> local_;
  // Set before the call is tracked, read by Cancel after; cleared once, on the awaiting executor,
  // when the call is diverted to a shared transport.
  std::atomic<bool> on_local_{false};
  // The shared transport the call goes on when it is not on a local one: the handle's, or an
  // open one. Shared transports live as long as the target.
  std::shared_ptr<Transport> shared_;
  CallReturn return_;
  std::shared_ptr<CallState> self_;  // the transport's reference, handed on to the completion
  std::string body_;
  CallTrace trace_;
};

// Where a deadline's timer finds its call: empty until the call starts, expired once it is over.
using CallHandle = std::shared_ptr<std::weak_ptr<CallState>>;

template <class Token>
auto asyncExec(std::shared_ptr<ConnHandle> conn, EncodedInput in, ThreadCalls* thread,
               std::shared_ptr<const CallMetadata> metadata, CallHandle handle, Token&& token) {
  return asio::async_initiate<Token, void(Result<ServerOutput>)>(
      [](auto handler, std::shared_ptr<ConnHandle> conn, EncodedInput in, ThreadCalls* thread,
         std::shared_ptr<const CallMetadata> metadata, CallHandle handle) {
        Executor ex = asio::get_associated_executor(handler);
        auto call =
            std::make_shared<CallState>(std::move(conn), ExecHandler(std::move(handler)), ex);
        if (handle) *handle = call;
        call->Start(std::move(in), thread, std::move(metadata));
      },
      token, std::move(conn), std::move(in), thread, std::move(metadata), std::move(handle));
}

class Stub final : public MorvalenApiServerClient {
 public:
  explicit Stub(std::shared_ptr<ClientConn> cc)
      : cc_(std::move(cc)), conn_(std::dynamic_pointer_cast<ConnHandle>(cc_)) {}

  Task<Result<ExecOutput>> Exec(CallContext ctx, EncodedInput in,
                                std::vector<CallOption>) override {
    if (ctx.deadline == TimePoint{})
      co_return outputOf(co_await asyncExec(conn_, std::move(in), ctx.thread,
                                            std::move(ctx.metadata), nullptr, asio::use_awaitable));
    // The timer lives in this frame, on the awaiting executor, and goes with it; it holds the call
    // only weakly, so a call that has ended goes at once.
    auto handle = std::make_shared<std::weak_ptr<CallState>>();
    asio::steady_timer deadline(co_await asio::this_coro::executor, ctx.deadline);
    deadline.async_wait([handle](const boost::system::error_code& ec) {
      if (ec) return;
      if (std::shared_ptr<CallState> call = handle->lock()) call->Expire();
    });
    Result<ServerOutput> out = co_await asyncExec(
        conn_, std::move(in), ctx.thread, std::move(ctx.metadata), handle, asio::use_awaitable);
    deadline.cancel();
    co_return outputOf(std::move(out));
  }

 private:
  static Result<ExecOutput> outputOf(Result<ServerOutput> out) {
    if (!out.ok()) return out.error();
    return ExecOutput{std::move(*out->mutable_result())};
  }

  std::shared_ptr<ClientConn> cc_;
  std::shared_ptr<ConnHandle> conn_;  // the same connection, or none when cc_ is not ours
};

}  // namespace

std::shared_ptr<MorvalenApiServerClient> NewMorvalenApiServerClient(
    std::shared_ptr<ClientConn> cc) {
  return std::make_shared<Stub>(std::move(cc));
}

}  // namespace morvalen::server_grpc

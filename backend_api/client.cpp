#include "backend_api/client.h"

#include <grpcpp/client_context.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/proto_buffer_reader.h>

#include <atomic>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

#include "backend_api/call_return.h"
#include "backend_api/call_status.h"
#include "backend_api/client_conn_dial.h"
#include "backend_api/exec_call.h"
#include "backend_api/runtime.h"
#include "backend_api/status.h"
#include "backend_api/trace.h"

namespace morvalen::server_grpc {
namespace {

namespace asio = boost::asio;
using ExecHandler = CallReturn::Handler;

// One Exec from start to completion. grpc++ completes the call on a thread of its own; the
// result is handed to the awaiting coroutine's executor.
//
// The call's state is released on that executor too, never on grpc++'s thread: the state's
// ClientContext holds a reference to the channel, and grpc++ must not destroy a channel on one of
// the threads that run its callbacks (it would join the thread it runs on).
class CallState final : public BackendConn::Call,
                        public ExecCallDone,
                        public std::enable_shared_from_this<CallState> {
 public:
  CallState(std::shared_ptr<BackendConn> conn, ExecHandler handler, const Executor& ex)
      : conn_(std::move(conn)), return_(std::move(handler), ex) {}

  void Start(const ServerInput& in) {
    if (!conn_) return refuse(StatusError(kUnavailable, kConnectionUnavailable));
    if (conn_->closed()) return refuse(StatusError(kCanceled, kConnectionClosing));
    // Fail-fast: a connection in transient failure fails the call without waiting for it.
    if (conn_->channel().State() == ChannelState::kTransientFailure) {
      return refuse(StatusError(kUnavailable, kConnectionUnavailable));
    }
    int64_t size = static_cast<int64_t>(in.ByteSizeLong());
    if (size + kMessagePrefixSize > kMaxMessageSize) {
      return refuse(SendTooLargeError(size + kMessagePrefixSize));
    }
    serialize(in, static_cast<size_t>(size));
    trace_.Begin(conn_->id(), conn_->channel().index(), size);
    if (!conn_->Track(shared_from_this())) {
      return finish(StatusError(kCanceled, kConnectionClosing), -1);
    }
    self_ = shared_from_this();  // until the call completes
    startCall();
  }

  void Cancel() override { context_.TryCancel(); }

 private:
  void startCall() {
    // grpc++ hands the call to its thread through its own (uninstrumented) locking; the flag
    // makes the hand-over visible to race checkers.
    started_.store(true, std::memory_order_release);
    StartExecCall(conn_->channel(), &context_, &request_, &reply_, this);
  }

  void OnExecDone(const grpc::Status& status) override { onDone(status); }

  void serialize(const ServerInput& in, size_t size) {
    grpc::Slice slice(size);
    in.SerializeWithCachedSizesToArray(const_cast<uint8_t*>(slice.begin()));
    request_ = grpc::ByteBuffer(&slice, 1);
  }

  void refuse(Error err) {
    trace_.Begin(conn_ ? conn_->id() : 0, conn_ ? conn_->channel().index() : -1, -1);
    finish(std::move(err), -1);
  }

  void onDone(const grpc::Status& status) {
    started_.load(std::memory_order_acquire);
    conn_->Untrack(this);
    if (!status.ok()) {
      return finish(CallError(status, context_.debug_error_string(), conn_->closed()),
                    reply_.Valid() ? static_cast<int64_t>(reply_.Length()) : -1);
    }
    int64_t size = static_cast<int64_t>(reply_.Length());
    if (size > kMaxMessageSize) return finish(ReceiveTooLargeError(size), size);
    ServerOutput out;
    grpc::ProtoBufferReader reader(&reply_);
    if (!reader.status().ok() || !out.ParseFromZeroCopyStream(&reader)) {
      return finish(UnmarshalError(), size);
    }
    // Fields the contract does not know are dropped, not carried along.
    const google::protobuf::Reflection* reflection = out.GetReflection();
    if (!reflection->GetUnknownFields(out).empty()) reflection->MutableUnknownFields(&out)->Clear();
    trace_.End(kOK, "", size);
    complete(std::move(out));
  }

  void finish(Error err, int64_t reply_bytes) {
    const RpcStatus* st = StatusOf(err);
    trace_.End(st ? st->code : -1, err.Text(), reply_bytes);
    complete(std::move(err));
  }

  // Never inline: the initiating coroutine may still be suspending, and grpc++'s thread must not
  // run it. From here on the posted completion owns the call's state.
  void complete(Result<ServerOutput> result) {
    std::shared_ptr<void> keep = self_ ? std::move(self_) : shared_from_this();
    if (!return_.Deliver(std::move(result), keep)) releaseOffGrpcThreads(std::move(keep));
  }

  // For a call whose awaiting context has shut down.
  static void releaseOffGrpcThreads(std::shared_ptr<void> keep) {
    static auto* releaser = new asio::thread_pool(1);  // lives until the process ends
    asio::post(*releaser, [keep = std::move(keep)] {});
  }

  std::shared_ptr<BackendConn> conn_;
  CallReturn return_;
  std::shared_ptr<CallState> self_;
  grpc::ClientContext context_;
  grpc::ByteBuffer request_;
  grpc::ByteBuffer reply_;
  std::atomic<bool> started_{false};
  CallTrace trace_;
};

template <class Token>
auto asyncExec(std::shared_ptr<BackendConn> conn, const ServerInput& in, Token&& token) {
  return asio::async_initiate<Token, void(Result<ServerOutput>)>(
      [](auto handler, std::shared_ptr<BackendConn> conn, const ServerInput* in) {
        Executor ex = asio::get_associated_executor(handler);
        std::make_shared<CallState>(std::move(conn), ExecHandler(std::move(handler)), ex)
            ->Start(*in);
      },
      token, std::move(conn), &in);
}

class Stub final : public MorvalenApiServerClient {
 public:
  explicit Stub(std::shared_ptr<ClientConn> cc)
      : cc_(std::move(cc)), conn_(std::dynamic_pointer_cast<BackendConn>(cc_)) {}

  Task<Result<ServerOutput>> Exec(CallContext, const ServerInput& in,
                                  std::vector<CallOption>) override {
    co_return co_await asyncExec(conn_, in, asio::use_awaitable);
  }

 private:
  std::shared_ptr<ClientConn> cc_;
  std::shared_ptr<BackendConn> conn_;  // the same connection, or none when cc_ is not ours
};

}  // namespace

std::shared_ptr<MorvalenApiServerClient> NewMorvalenApiServerClient(
    std::shared_ptr<ClientConn> cc) {
  InitRuntime();
  return std::make_shared<Stub>(std::move(cc));
}

}  // namespace morvalen::server_grpc

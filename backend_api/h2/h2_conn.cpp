/*
 * Dial wraps a transport from AcquireTransport in a BackendConn, which lists its calls in flight
 * so that Close can cancel them. closed_ and the list change under one lock, so a call is either
 * in the list that Close takes or refused by Track.
 */
#include "backend_api/h2/h2_conn.h"

#include <algorithm>
#include <utility>

#include "backend_api/runtime.h"
#include "backend_api/status.h"

namespace morvalen::server_grpc {

Result<std::shared_ptr<ClientConn>> Dial(const std::string& target) {
  InitRuntime();
  return std::shared_ptr<ClientConn>(std::make_shared<BackendConn>(AcquireTransport(target)));
}

BackendConn::BackendConn(std::shared_ptr<H2Transport> transport)
    : transport_(std::move(transport)), log_(transport_->log(), transport_->State()) {}

Error BackendConn::Close() {
  std::vector<std::shared_ptr<Call>> calls;
  {
    std::lock_guard lock(mtx_);
    if (closed_) return StatusError(kCanceled, kConnectionClosing);
    closed_ = true;
    // Emptying the list here lets Cancel run without the lock; an Untrack that it leads to can
    // then take the lock, finds nothing and returns.
    calls.swap(calls_);
    log_.Closed();
  }
  for (const auto& call : calls) call->Cancel();
  return Error();
}

bool BackendConn::Track(std::shared_ptr<Call> call) {
  std::lock_guard lock(mtx_);
  if (closed_) return false;
  calls_.push_back(std::move(call));
  return true;
}

void BackendConn::Untrack(const Call* call) {
  std::shared_ptr<Call> gone;  // released after the lock: it may hold the last reference to us
  std::lock_guard lock(mtx_);
  auto it = std::find_if(calls_.begin(), calls_.end(),
                         [call](const std::shared_ptr<Call>& c) { return c.get() == call; });
  if (it == calls_.end()) return;
  // The last entry fills the gap, so the order of calls_ is not kept.
  gone = std::move(*it);
  *it = std::move(calls_.back());
  calls_.pop_back();
}

bool BackendConn::closed() const {
  std::lock_guard lock(mtx_);
  return closed_;
}

}  // namespace morvalen::server_grpc

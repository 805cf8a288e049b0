#include "backend_api/conn_handle.h"

#include <algorithm>
#include <utility>

#include "backend_api/status.h"

namespace morvalen::server_grpc {

ConnHandle::ConnHandle(std::shared_ptr<Target> target, std::shared_ptr<Transport> transport)
    : target_(std::move(target)),
      transport_(std::move(transport)),
      log_(target_->recorder(), transport_->log(), transport_->State()) {}

Error ConnHandle::Close() {
  std::vector<std::shared_ptr<Call>> calls;
  {
    std::lock_guard lock(mtx_);
    if (closed_) return StatusError(kCanceled, kConnectionClosing);
    closed_ = true;
    calls.swap(calls_);
    log_.Closed();
  }
  // Outside the lock: a cancelled call may complete on this very thread and untrack itself.
  for (const auto& call : calls) call->Cancel();
  return Error();
}

bool ConnHandle::Track(std::shared_ptr<Call> call) {
  std::lock_guard lock(mtx_);
  if (closed_) return false;
  calls_.push_back(std::move(call));
  return true;
}

void ConnHandle::Untrack(const Call* call) {
  std::shared_ptr<Call> gone;  // released after the lock: it may hold the last reference to us
  std::lock_guard lock(mtx_);
  auto it = std::find_if(calls_.begin(), calls_.end(),
                         [call](const std::shared_ptr<Call>& c) { return c.get() == call; });
  if (it == calls_.end()) return;
  gone = std::move(*it);
  *it = std::move(calls_.back());
  calls_.pop_back();
}

bool ConnHandle::closed() const {
  std::lock_guard lock(mtx_);
  return closed_;
}

}  // namespace morvalen::server_grpc

// The backend connections that Dial (client_conn.h) opens in the HTTP/2 build: light handles onto
// one of the target's shared transports (h2_target.h). Opening one costs no TCP connection of
// its own, and closing it ends only its own calls.
//
// Thread-safety: every operation of a BackendConn may be called from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "backend_api/client_conn.h"
#include "backend_api/h2/h2_target.h"
#include "backend_api/h2/h2_transport.h"
#include "backend_api/trace.h"
#include "commons/error.h"

namespace morvalen::server_grpc {

class BackendConn final : public ClientConn {
 public:
  // What Close ends: a call in flight on this connection.
  class Call {
   public:
    virtual void Cancel() = 0;

   protected:
    ~Call() = default;
  };

  explicit BackendConn(std::shared_ptr<H2Transport> transport);

  // Ends the calls in flight (they fail with Canceled) and fails every later call. Closing a
  // connection that is already closed reports an error.
  Error Close() override;

  H2Transport& channel() { return *transport_; }
  uint64_t id() const { return log_.id(); }

  // A call is tracked while in flight so that Close can end it; Track fails once closed.
  bool Track(std::shared_ptr<Call> call);
  void Untrack(const Call* call);
  bool closed() const;

 private:
  std::shared_ptr<H2Transport> transport_;
  ConnLog log_;
  mutable std::mutex mtx_;  // guards closed_ and calls_
  bool closed_ = false;
  std::vector<std::shared_ptr<Call>> calls_;
};

}  // namespace morvalen::server_grpc

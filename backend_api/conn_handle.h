// ConnHandle: the backend connection that Dial (client_conn.h) opens, a light handle onto one of
// the target's shared transports. Opening one costs no TCP connection of its own, and closing it
// ends only its own calls.
//
// Thread-safety: every operation may be called from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "backend_api/client_conn.h"
#include "backend_api/target.h"
#include "backend_api/trace.h"
#include "backend_api/transport.h"
#include "commons/error.h"

namespace morvalen::server_grpc {

class ConnHandle final : public ClientConn {
 public:
  // What Close ends: a call in flight on this connection.
  class Call {
   public:
    virtual void Cancel() = 0;

   protected:
    ~Call() = default;
  };

  ConnHandle(std::shared_ptr<Target> target, std::shared_ptr<Transport> transport);

  // Ends the calls in flight (they fail with Canceled) and fails every later call. Closing a
  // connection that is already closed reports an error.
  Error Close() override;

  Target& target() { return *target_; }
  // The shared transport that calls not made on an I/O thread go on.
  Transport& transport() { return *transport_; }
  const std::shared_ptr<Transport>& sharedTransport() const { return transport_; }
  uint64_t id() const { return log_.id(); }

  // A call is tracked while in flight so that Close can end it; Track fails once closed.
  bool Track(std::shared_ptr<Call> call);
  void Untrack(const Call* call);
  bool closed() const;

 private:
  std::shared_ptr<Target> target_;
  std::shared_ptr<Transport> transport_;
  ConnLog log_;
  mutable std::mutex mtx_;  // guards closed_ and calls_
  bool closed_ = false;
  std::vector<std::shared_ptr<Call>> calls_;
};

}  // namespace morvalen::server_grpc

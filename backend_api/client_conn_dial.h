// The backend connections that Dial (client_conn.h) opens: light handles onto one of the target's
// shared channels (client_conn_channels.h). Opening one costs no channel and no TCP connection of
// its own, and closing it ends only its own calls.
//
//   Result<std::shared_ptr<ClientConn>> cc = Dial("127.0.0.1:50051");
//   auto stub = NewMorvalenApiServerClient(*cc);
//   ...
//   (*cc)->Close();
//
// Thread-safety: every operation of a BackendConn may be called from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "backend_api/client_conn.h"
#include "backend_api/client_conn_channels.h"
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

  explicit BackendConn(std::shared_ptr<SharedChannel> channel);

  // Ends the calls in flight (they fail with Canceled) and fails every later call. Closing a
  // connection that is already closed reports an error.
  Error Close() override;

  SharedChannel& channel() { return *channel_; }
  uint64_t id() const { return log_.id(); }

  // A call is tracked while in flight so that Close can end it; Track fails once closed.
  bool Track(std::shared_ptr<Call> call);
  void Untrack(const Call* call);
  bool closed() const;

 private:
  std::shared_ptr<SharedChannel> channel_;
  ConnLog log_;
  mutable std::mutex mtx_;  // guards closed_ and calls_
  bool closed_ = false;
  std::vector<std::shared_ptr<Call>> calls_;
};

}  // namespace morvalen::server_grpc

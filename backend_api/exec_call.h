// The one grpc++ call the stub makes: a unary exec with raw bytes both ways on grpc++'s callback
// API. Kept apart because grpc++ runs this code (its header templates) on the library's own
// threads, synchronized inside the library.
#pragma once

#include <grpcpp/client_context.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/status.h>

#include "backend_api/client_conn_channels.h"

namespace morvalen::server_grpc {

class ExecCallDone {
 public:
  // Runs once, on a grpc++ thread, after the reply is filled.
  virtual void OnExecDone(const grpc::Status& status) = 0;

 protected:
  ~ExecCallDone() = default;
};

// Starts the call. `context`, `request`, `reply` and `done` must live until `done` has run.
void StartExecCall(SharedChannel& channel, grpc::ClientContext* context,
                   const grpc::ByteBuffer* request, grpc::ByteBuffer* reply, ExecCallDone* done);

}  // namespace morvalen::server_grpc

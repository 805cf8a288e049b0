/*
 * Forwards the final status of a unary grpc++ callback call to the caller's ExecCallDone, which
 * the lambda holds as a bare pointer and does not keep alive.
 */
#include "backend_api/exec_call.h"

#include <grpcpp/support/client_callback.h>

namespace morvalen::server_grpc {

void StartExecCall(SharedChannel& channel, grpc::ClientContext* context,
                   const grpc::ByteBuffer* request, grpc::ByteBuffer* reply, ExecCallDone* done) {
  grpc::internal::CallbackUnaryCall(&channel.channel(), channel.exec_method(), context, request,
                                    reply,
                                    [done](grpc::Status status) { done->OnExecDone(status); });
}

}  // namespace morvalen::server_grpc

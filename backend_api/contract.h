// The backend API contract's generated messages (server_grpc.proto), for code that speaks them:
// the backend servers, the tools and the tests. The service itself builds its requests in wire
// form (backend_api/input.h) and gets the reply's result as an ExecOutput (backend_api/client.h),
// so nothing above the backend interface includes this header.
//
//   ServerInput in;
//   in.set_target("t");
//   out = co_await stub->Exec(CallContext{}, EncodeInput(in));
//
// Thread-safety: plain values; none shared.
#pragma once

#include "backend_api/input.h"
#include "backend_api/server_grpc.pb.h"

namespace morvalen::server_grpc {

// The contract's messages (server_grpc.proto has no package: the generated classes live in the
// global namespace) under the names the service uses.
using ServerInput = ::ServerInput;
using ServerParam = ::ServerParam;
using ServerOutput = ::ServerOutput;

// A request message as it is sent: the same bytes as EncodeInput of its fields.
EncodedInput EncodeInput(const ServerInput& in);

}  // namespace morvalen::server_grpc

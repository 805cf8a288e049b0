// The backend API client stub: the one call the service makes, `exec` of MorvalenApiServer.
//
//   Result<std::shared_ptr<ClientConn>> cc = Dial(backend, addr);
//   std::shared_ptr<MorvalenApiServerClient> stub = NewMorvalenApiServerClient(*cc);
//   Result<ExecOutput> out =
//       co_await stub->Exec(CallContext{}, EncodeInput("t", "m", std::move(params)));
//   // params decoded into their wire form (backend_api/input.h); or EncodeInput(ServerInput)
//   // of backend_api/contract.h, for code that builds the generated message
//   if (!out.ok()) ... StatusOf(out.error()) holds the code, description and details.
//   out->result;  // the reply's result
//
// The generated messages stay behind this interface: the request goes in its wire form, the
// reply comes out as an ExecOutput.
//
// Exec is asynchronous: awaited on an I/O thread it never blocks it, and the awaiting coroutine
// resumes on its own executor. The call runs under grpc's defaults: fail-fast (a connection in
// transient failure fails the call at once), no time limit unless the call context sets a
// deadline, and 4 MiB limits on the request and the reply. A call not answered by its deadline
// is cancelled on the wire (RST_STREAM with CANCEL) and fails with DeadlineExceeded "context
// deadline exceeded". Failures are status errors (backend_api/status.h); every call ends with
// exactly one result or error, whatever fails underneath. The stub does not check the input, does
// not retry and logs nothing.
//
// Thread-safety: Exec may run on several threads at once on one stub.
#pragma once

#include <memory>
#include <vector>

#include "backend_api/call_metadata.h"
#include "backend_api/client_conn.h"
#include "backend_api/input.h"
#include "commons/async.h"
#include "commons/error.h"

namespace morvalen::server_grpc {

// What a call that succeeded returns: the result of the reply (ServerOutput.result). Fields of the
// reply that the contract does not know are dropped.
struct ExecOutput {
  std::string result;
};

class ThreadCalls;

// The call context: an optional deadline, the I/O thread the call is awaited on and the
// connection's metadata; no cancellation.
struct CallContext {
  TimePoint deadline{};  // TimePoint{}: none
  // The awaiting I/O thread's part of the backend client (thread_calls.h): the call goes on a
  // transport of that thread's own. None (or awaited on another thread): the call goes on the
  // connection's shared transport, and returns through a gate that the awaiting context keeps.
  ThreadCalls* thread = nullptr;
  // Sent as header fields of the call; null: none, and the call's headers are the gateway's own.
  std::shared_ptr<const CallMetadata> metadata{};
};
struct CallOption {};  // placeholder; the service passes none

class MorvalenApiServerClient {
 public:
  virtual ~MorvalenApiServerClient() = default;
  // The call with its request already in wire form, which the call owns until it ends.
  virtual Task<Result<ExecOutput>> Exec(CallContext ctx, EncodedInput in,
                                        std::vector<CallOption> opts = {}) = 0;
};

// Wraps a connection opened by Dial. The stub holds the connection but never closes it; its
// owner does. A stub over a connection Dial did not open fails every call with Unavailable.
std::shared_ptr<MorvalenApiServerClient> NewMorvalenApiServerClient(std::shared_ptr<ClientConn> cc);

}  // namespace morvalen::server_grpc

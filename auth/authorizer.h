// The backend calls that an operator's authorizer answers: the connect call made at each
// handshake (params [token], the connection's metadata), whose result admits the connection and
// becomes its identity, and the disconnect call made when an authenticated connection ends
// (params [], its answer ignored).
//
// Thread-safety: plain functions; the exec function decides where the call runs.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "backend_api/call_metadata.h"
#include "commons/async.h"
#include "commons/error.h"

namespace morvalen::auth {

// One backend call as the server makes it: through its pool, under gRpc.CallTimeout.
using BackendExec = std::function<Task<Result<std::string>>(
    std::string target, std::string method, std::vector<std::string> params,
    std::shared_ptr<const server_grpc::CallMetadata> metadata)>;

// "target.method" split as requests are: target before the first ".", method up to the next.
struct MethodName {
  std::string target;
  std::string method;
};
MethodName SplitMethodName(std::string_view full);

struct AuthorizerAnswer {
  enum class Outcome { kAdmitted, kUnauthenticated, kDenied, kUnavailable };
  Outcome outcome = Outcome::kUnavailable;
  std::string identity;  // the result, when admitted
  std::string reason;    // for the log, when not: never the token
};

// Unauthenticated refuses, PermissionDenied denies, any other failure is unavailability.
Task<AuthorizerAnswer> CallAuthorizer(const BackendExec& exec, const MethodName& method,
                                      std::string token,
                                      std::shared_ptr<const server_grpc::CallMetadata> metadata);

}  // namespace morvalen::auth

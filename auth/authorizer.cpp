/*
 * Makes the connect call through the supplied exec function and folds its result into four
 * outcomes, so that the caller never looks at RPC codes itself. A success carries the result
 * string as the identity; a failure carries a fixed reason text for the log.
 */
#include "auth/authorizer.h"

#include "backend_api/status.h"

namespace morvalen::auth {
namespace {

constexpr int32_t kPermissionDenied = 7;
constexpr int32_t kUnauthenticated = 16;

}  // namespace

// "chat.join.v2" gives target "chat" and method "join", dropping the rest; a name without a dot
// becomes the target with an empty method.
MethodName SplitMethodName(std::string_view full) {
  const size_t dot = full.find('.');
  if (dot == std::string_view::npos) return MethodName{std::string(full), ""};
  std::string_view rest = full.substr(dot + 1);
  return MethodName{std::string(full.substr(0, dot)), std::string(rest.substr(0, rest.find('.')))};
}

Task<AuthorizerAnswer> CallAuthorizer(const BackendExec& exec, const MethodName& method,
                                      std::string token,
                                      std::shared_ptr<const server_grpc::CallMetadata> metadata) {
  std::vector<std::string> params;
  params.push_back(std::move(token));
  std::string target = method.target;
  std::string name = method.method;
  Result<std::string> result =
      co_await exec(std::move(target), std::move(name), std::move(params), std::move(metadata));
  AuthorizerAnswer answer;
  if (result.ok()) {
    answer.outcome = AuthorizerAnswer::Outcome::kAdmitted;
    answer.identity = std::move(*result);
    co_return answer;
  }
  const server_grpc::RpcStatus* status = server_grpc::StatusOf(result.error());
  // An error that carries no RPC status gets -1, which matches neither code below and so ends as
  // unavailable, not as a refusal of the client's token.
  const int32_t code = status != nullptr ? status->code : -1;
  if (code == kUnauthenticated) {
    answer.outcome = AuthorizerAnswer::Outcome::kUnauthenticated;
    answer.reason = "authorizer: unauthenticated";
  } else if (code == kPermissionDenied) {
    answer.outcome = AuthorizerAnswer::Outcome::kDenied;
    answer.reason = "authorizer: permission denied";
  } else {
    answer.outcome = AuthorizerAnswer::Outcome::kUnavailable;
    answer.reason = "authorizer unavailable";
  }
  co_return answer;
}

}  // namespace morvalen::auth

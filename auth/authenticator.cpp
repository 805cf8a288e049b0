/*
 * Decides whether a websocket handshake is admitted and under which identity. Admit takes the
 * token from the request, verifies it when keys are configured, builds the call metadata and then
 * lets the connect call have the last word; it yields an Identity or a Refusal. Answer turns a
 * Refusal into an HTTP response and a throttled log line, while Disconnected uses the Identity
 * once the connection has ended. The settings are fixed at construction; only the key set and the
 * log table change later, each behind its own mutex.
 */
#include "auth/authenticator.h"

#include <ctime>

#include "auth/token_extractor.h"
#include "commons/ascii.h"
#include "commons/log/log.h"
#include "config/config.h"

namespace morvalen::auth {
namespace {

std::optional<MethodName> methodOf(const std::string& full) {
  // An empty setting leaves the optional unset, and that is what Admit and HasDisconnectCall test
  // to skip the call.
  if (full.empty()) return std::nullopt;
  return SplitMethodName(full);
}

ForwardRules forwardRules(const config::AuthConfig& auth, const config::GRpcConfig& grpc) {
  ForwardRules rules{auth.ForwardClaims, {}, grpc.ForwardClientAddress};
  // HTTP field names ignore case, so the configured spelling is folded once here and not at each
  // handshake.
  for (const std::string& name : grpc.ForwardHeaders) rules.headers.push_back(ascii::ToLower(name));
  return rules;
}

// How long a refusal of the authorizer's unavailability asks the client to wait.
constexpr const char* kRetryAfterSeconds = "5";

}  // namespace

Authenticator::Authenticator(const config::AuthConfig& auth, const config::GRpcConfig& grpc)
    : required_(auth.Required),
      jwt_(!auth.JwtSecret.empty() || !auth.JwtPublicKeyFile.empty()),
      cookie_(auth.Cookie),
      rules_{auth.Issuer, auth.Audience},
      forward_(forwardRules(auth, grpc)),
      connect_(methodOf(auth.ConnectMethod)),
      disconnect_(methodOf(auth.DisconnectMethod)),
      keys_(auth.JwtSecret, auth.JwtPublicKeyFile) {}

bool Authenticator::Wanted(const config::AuthConfig& auth, const config::GRpcConfig& grpc) {
  // Cookie, Issuer and Audience do not count on their own: they only shape how a token is found or
  // checked.
  return auth.Required || !auth.JwtSecret.empty() || !auth.JwtPublicKeyFile.empty() ||
         !auth.ConnectMethod.empty() || !auth.DisconnectMethod.empty() ||
         !auth.ForwardClaims.empty() || !grpc.ForwardHeaders.empty() || grpc.ForwardClientAddress;
}

Error Authenticator::LoadKeys() { return keys_.Reload(); }

void Authenticator::ReloadKeys() {
  if (keys_.key_file().empty()) return;
  if (Error err = keys_.Reload(); !err.ok()) {
    log::Println("SIGHUP: keeping the old keys: " + err.Text());
    return;
  }
  log::Println("SIGHUP: keys reloaded from " + keys_.key_file());
}

Refusal Authenticator::refuse(http::Status status, bool presented, std::string reason) const {
  return Refusal{status, presented, std::move(reason)};
}

Task<std::variant<Identity, Refusal>> Authenticator::Admit(const http::ServerRequest& request,
                                                           const BackendExec& exec) const {
  std::optional<Token> token = ExtractToken(request.message, cookie_);
  std::optional<Claims> claims;
  // With keys configured, a token that fails the check refuses the handshake even where none is
  // required; a request without a token may still go on anonymously.
  if (token && jwt_) {
    // Current() returns a shared_ptr that lives to the end of this statement, so a reload on
    // another thread cannot free the keys during the check.
    Result<Claims> checked =
        VerifyJwt(token->text, *keys_.Current(), rules_, static_cast<int64_t>(std::time(nullptr)));
    if (!checked.ok()) co_return refuse(http::Status::unauthorized, true, checked.error().Text());
    claims = std::move(*checked);
  }
  if (required_ && !token) co_return refuse(http::Status::unauthorized, false, "no token");

  Identity identity;
  // Built before the connect call, because the authorizer receives the same metadata; its own
  // answer is added only afterwards.
  CallMetadata metadata = BuildMetadata(forward_, request, claims ? &claims->payload : nullptr);
  if (claims) {
    identity.authenticated = true;
    identity.expires = std::chrono::system_clock::from_time_t(static_cast<time_t>(claims->expires));
  }
  if (connect_) {
    // Named arguments: g++ 12 mishandles temporaries that live across a co_await.
    std::string presented = token ? token->text : std::string();
    // A copy, since AddIdentity below still changes `metadata` while the call's version is shared
    // as const.
    auto sent = std::make_shared<const CallMetadata>(metadata);
    AuthorizerAnswer answer = co_await CallAuthorizer(exec, *connect_, std::move(presented), sent);
    switch (answer.outcome) {
      case AuthorizerAnswer::Outcome::kAdmitted:
        AddIdentity(metadata, answer.identity);
        // Admission by the authorizer makes the disconnect call due even without a verified JWT;
        // `expires` stays unset then, as only a JWT's `exp` fills it.
        identity.authenticated = true;
        break;
      case AuthorizerAnswer::Outcome::kUnauthenticated:
        co_return refuse(http::Status::unauthorized, token.has_value(), answer.reason);
      case AuthorizerAnswer::Outcome::kDenied:
        co_return refuse(http::Status::forbidden, token.has_value(), answer.reason);
      case AuthorizerAnswer::Outcome::kUnavailable:
        co_return refuse(http::Status::service_unavailable, token.has_value(), answer.reason);
    }
  }
  if (!metadata.empty())
    identity.metadata = std::make_shared<const CallMetadata>(std::move(metadata));
  co_return identity;
}

Task<void> Authenticator::Disconnected(const Identity& identity, const BackendExec& exec) const {
  if (!HasDisconnectCall(identity)) co_return;
  // The answer changes nothing: the connection is gone.
  std::vector<std::string> none;
  Result<std::string> ignored =
      co_await exec(disconnect_->target, disconnect_->method, std::move(none), identity.metadata);
}

void Authenticator::Answer(http::Response& response, const Refusal& refusal) const {
  switch (refusal.status) {
    case http::Status::forbidden:
      http::PlainTextResponse(response, refusal.status, "Websocket Error: forbidden\n");
      break;
    case http::Status::service_unavailable:
      http::PlainTextResponse(response, refusal.status,
                              "Websocket Error: authorization unavailable\n");
      response.set(boost::beast::http::field::retry_after, kRetryAfterSeconds);
      break;
    // Any other status is answered as 401. The challenge names invalid_token only when a token was
    // presented, so a client can tell a rejected token from a missing one.
    default:
      http::PlainTextResponse(response, http::Status::unauthorized,
                              "Websocket Error: unauthorized\n");
      response.set(boost::beast::http::field::www_authenticate,
                   refusal.token_presented ? R"(Bearer realm="morvalen", error="invalid_token")"
                                           : R"(Bearer realm="morvalen")");
      break;
  }
  logThrottled("websocket: handshake refused (" + std::to_string(static_cast<int>(refusal.status)) +
               "): " + refusal.reason);
}

// The reasons are a small fixed set, so the table stays small.
void Authenticator::logThrottled(const std::string& line) const {
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(logMTX);
    auto [it, fresh] = lastLogged.try_emplace(line, now);
    // A suppressed line does not move the stored time: the same line at 0, 0.4 and 1.2 seconds is
    // logged at 0 and 1.2. Were the time updated on each attempt, a steady stream of refusals
    // would silence the line for good.
    if (!fresh) {
      if (now - it->second < std::chrono::seconds(1)) return;
      it->second = now;
    }
  }
  // Written after the lock is released, so that a slow log does not hold up other refusals.
  log::Println(line);
}

}  // namespace morvalen::auth

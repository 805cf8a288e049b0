// Identity at the upgrade: after the handshake's own checks and before its 101, the token is
// taken from the request (token_extractor.h), checked as a JWT when keys are configured
// (jwt_verifier.h), passed to the authorizer when one is configured (authorizer.h), and the
// connection's call metadata is built once (metadata.h). Made by start-up only when a setting
// asks for it: without one the upgrade and the backend calls are exactly as they were.
//
//   Authenticator auth(cfg.Auth, cfg.GRpc);
//   if (Error err = auth.LoadKeys(); !err.ok()) ...
//   auto admitted = co_await auth.Admit(request, exec);
//   if (auto* refusal = std::get_if<Refusal>(&admitted)) { auth.Answer(response, *refusal); ... }
//
// Refusals are logged at most once a second per reason, never with the token or the query string.
//
// Thread-safety: Admit, Disconnected and ReloadKeys may run on any thread at once.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

#include "auth/authorizer.h"
#include "auth/jwt_verifier.h"
#include "auth/key_set.h"
#include "auth/metadata.h"
#include "commons/http/http.h"

namespace morvalen::config {
struct AuthConfig;
struct GRpcConfig;
}  // namespace morvalen::config

namespace morvalen::auth {

// An admitted connection: what its backend calls carry and how long it may stay.
struct Identity {
  std::shared_ptr<const CallMetadata> metadata;  // null when there is nothing to send
  std::optional<std::chrono::system_clock::time_point> expires;  // the token's `exp`
  bool authenticated =
      false;  // a valid token or the authorizer's result: the disconnect call is due
};

// A refused handshake: 401, 403 or 503.
struct Refusal {
  http::Status status = http::Status::unauthorized;
  bool token_presented = false;
  std::string reason;  // for the log
};

class Authenticator {
 public:
  Authenticator(const config::AuthConfig& auth, const config::GRpcConfig& grpc);

  // True when any identity or forwarding setting is on.
  static bool Wanted(const config::AuthConfig& auth, const config::GRpcConfig& grpc);

  // Reads the public key file (if any): at start-up, where a failure is a load error, and on
  // SIGHUP, where the old keys stay and the failure is logged.
  Error LoadKeys();
  void ReloadKeys();

  Task<std::variant<Identity, Refusal>> Admit(const http::ServerRequest& request,
                                              const BackendExec& exec) const;
  // The disconnect call of an ended connection, when one is configured and due.
  Task<void> Disconnected(const Identity& identity, const BackendExec& exec) const;
  bool HasDisconnectCall(const Identity& identity) const {
    return identity.authenticated && disconnect_;
  }

  // Writes the refusal's answer into `response`, logs it (throttled) and returns the reason.
  void Answer(http::Response& response, const Refusal& refusal) const;

 private:
  Refusal refuse(http::Status status, bool presented, std::string reason) const;
  void logThrottled(const std::string& line) const;

  const bool required_;
  const bool jwt_;  // tokens are JWTs
  const std::string cookie_;
  const VerifyRules rules_;
  const ForwardRules forward_;
  const std::optional<MethodName> connect_;
  const std::optional<MethodName> disconnect_;
  KeySet keys_;
  mutable std::mutex logMTX;  // guards lastLogged
  mutable std::unordered_map<std::string, std::chrono::steady_clock::time_point> lastLogged;
};

}  // namespace morvalen::auth

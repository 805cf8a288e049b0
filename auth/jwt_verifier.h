// Checks a JSON Web Token (compact JWS form) against the configured keys: the signature with a
// key configured for the token's `alg`, `exp` in the future, `nbf` (when present) not, and `iss`
// and `aud` when the rules name them. Signatures are OpenSSL's (EVP); nothing here is crypto of
// our own.
//
//   Result<Claims> claims = VerifyJwt(token, *keys.Current(), rules, std::time(nullptr));
//   if (!claims.ok()) ... claims.error().Text() is the reason: "token expired", "bad signature"
//
// Refused: `alg` "none", an algorithm without a configured key, and an HMAC token checked against
// a public key's text (HS* is checked against the secret only, RS*/ES* against public keys only).
// A reason never quotes the token.
//
// Thread-safety: a pure function.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "auth/key_set.h"
#include "commons/error.h"

namespace morvalen::auth {

struct VerifyRules {
  std::string issuer;    // empty: any
  std::string audience;  // empty: any
};

struct Claims {
  nlohmann::json payload;  // the token's claims as they were signed
  int64_t expires = 0;     // `exp`, seconds since the epoch
};

// `now`: seconds since the epoch.
Result<Claims> VerifyJwt(std::string_view token, const Keys& keys, const VerifyRules& rules,
                         int64_t now);

}  // namespace morvalen::auth

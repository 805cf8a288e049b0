// Tokens for the tests, signed with OpenSSL: key pairs made on the spot, headers and claims as
// the test writes them, so that every refusal reason can be produced on purpose.
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

using EVP_PKEY = struct evp_pkey_st;

namespace morvalen::auth::testing {

struct KeyPair {
  std::shared_ptr<EVP_PKEY> key;
  std::string public_pem;
};

KeyPair MakeRsaKey();
// curve: "P-256" or "P-384".
KeyPair MakeEcKey(const char* curve);

std::string Base64Url(std::string_view bytes);

// Signs header.payload with `alg` (HS*, RS*, ES*): HS* with `secret`, the others with `key`.
std::string SignToken(const nlohmann::json& header, const nlohmann::json& payload,
                      const std::string& secret, EVP_PKEY* key = nullptr);

// A token with the header {"alg": alg, "typ": "JWT"}.
std::string MakeToken(const std::string& alg, const nlohmann::json& payload,
                      const std::string& secret, EVP_PKEY* key = nullptr);

}  // namespace morvalen::auth::testing

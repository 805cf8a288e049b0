/*
 * Verifies a compact JWS in stages, and each stage ends the check with its own reason. VerifyJwt
 * splits the token, decodes its segments and looks the header's algorithm up in a fixed table;
 * verifySignature then picks the keys by the table's entry, never by what the token says about
 * keys. Only after a signature holds is the payload parsed as JSON and handed to checkClaims. No
 * state is kept between calls: the keys, the rules and the current time all come from the caller.
 */
#include "auth/jwt_verifier.h"

#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cmath>
#include <memory>

#include "commons/base64.h"

namespace morvalen::auth {
namespace {

enum class Family { kHmac, kRsa, kEcdsa };

struct Algorithm {
  std::string_view name;
  Family family;
  const EVP_MD* (*digest)();
  PublicKey::Type key_type;  // RSA and ECDSA only
};

// The key type in the HMAC rows is a filler: verifySignature returns from its HMAC branch before
// reading it.
const Algorithm kAlgorithms[] = {
    {"HS256", Family::kHmac, &EVP_sha256, PublicKey::Type::kRsa},
    {"HS384", Family::kHmac, &EVP_sha384, PublicKey::Type::kRsa},
    {"HS512", Family::kHmac, &EVP_sha512, PublicKey::Type::kRsa},
    {"RS256", Family::kRsa, &EVP_sha256, PublicKey::Type::kRsa},
    {"RS384", Family::kRsa, &EVP_sha384, PublicKey::Type::kRsa},
    {"RS512", Family::kRsa, &EVP_sha512, PublicKey::Type::kRsa},
    {"ES256", Family::kEcdsa, &EVP_sha256, PublicKey::Type::kEcP256},
    {"ES384", Family::kEcdsa, &EVP_sha384, PublicKey::Type::kEcP384},
};

Error malformed() { return Error::New("malformed token"); }

// A base64url segment without padding, as JWS writes them; anything else is malformed.
std::optional<std::string> decodeSegment(std::string_view segment) {
  // Each character carries 6 bits, so a remainder of 2 or 3 characters holds 1 or 2 bytes, but a
  // remainder of 1 cannot fill a byte. Five characters are therefore refused, while six decode to
  // four bytes.
  if (segment.empty() || segment.size() % 4 == 1) return std::nullopt;
  for (char c : segment) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return std::nullopt;
  }
  return Base64Decode(segment);
}

std::optional<nlohmann::json> parseObject(const std::string& text) {
  // With exceptions off, a syntax error yields a discarded value, which is not an object either,
  // so one test covers broken JSON as well as arrays and scalars.
  nlohmann::json value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!value.is_object()) return std::nullopt;
  return value;
}

bool verifyHmac(const Algorithm& alg, const std::string& secret, std::string_view input,
                const std::string& signature) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (HMAC(alg.digest(), secret.data(), static_cast<int>(secret.size()),
           reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac,
           &len) == nullptr) {
    return false;
  }
  // The length is compared first so that CRYPTO_memcmp never reads past a short signature; its
  // running time does not depend on where the bytes differ.
  return signature.size() == len && CRYPTO_memcmp(mac, signature.data(), len) == 0;
}

// JWS writes an ECDSA signature as R and S side by side; OpenSSL checks the DER form.
std::optional<std::string> ecdsaToDer(const std::string& raw, size_t half) {
  // `half` is the byte width of one number: 32 for P-256, making 64 bytes in all, and 48 for
  // P-384, making 96.
  if (raw.size() != 2 * half) return std::nullopt;
  const auto* p = reinterpret_cast<const unsigned char*>(raw.data());
  std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(ECDSA_SIG_new(), &ECDSA_SIG_free);
  BIGNUM* r = BN_bin2bn(p, static_cast<int>(half), nullptr);
  BIGNUM* s = BN_bin2bn(p + half, static_cast<int>(half), nullptr);
  // ECDSA_SIG_set0 takes ownership of r and s only on success. It stands last in the condition, so
  // in this branch both still belong to us and must be freed; BN_free accepts null.
  if (!sig || r == nullptr || s == nullptr || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return std::nullopt;
  }
  // A null pointer makes i2d_ECDSA_SIG allocate the buffer itself, which is why it is released
  // with OPENSSL_free after the copy.
  unsigned char* der = nullptr;
  const int len = i2d_ECDSA_SIG(sig.get(), &der);
  if (len <= 0) return std::nullopt;
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  return out;
}

bool verifyWithKey(const Algorithm& alg, EVP_PKEY* key, std::string_view input,
                   const std::string& signature) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, alg.digest(), nullptr, key) != 1) {
    // OpenSSL's error queue belongs to the thread; entries left here would surface in a later,
    // unrelated call on it.
    ERR_clear_error();
    return false;
  }
  const int ok = EVP_DigestVerify(
      ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
      reinterpret_cast<const unsigned char*>(input.data()), input.size());
  ERR_clear_error();
  // EVP_DigestVerify can return a negative value on errors, so only an exact 1 counts as verified.
  return ok == 1;
}

// Ok when a key configured for `alg` verifies the signature.
Error verifySignature(const Algorithm& alg, const Keys& keys, std::string_view input,
                      const std::string& signature) {
  if (alg.family == Family::kHmac) {
    // An empty secret means that HMAC is not configured. Without this test a token signed with an
    // empty key would verify.
    if (keys.secret.empty()) return Error::New("algorithm not allowed");
    if (!verifyHmac(alg, keys.secret, input, signature)) return Error::New("bad signature");
    return {};
  }
  std::string der;
  // Points at the caller's signature, or at `der` once converted; `der` is declared outside the
  // branch so that it outlives the loop below.
  const std::string* checked = &signature;
  if (alg.family == Family::kEcdsa) {
    std::optional<std::string> converted =
        ecdsaToDer(signature, alg.key_type == PublicKey::Type::kEcP256 ? 32 : 48);
    if (!converted) return Error::New("bad signature");
    der = std::move(*converted);
    checked = &der;
  }
  bool any_key = false;
  // Every key of the right type is tried, so an old and a new key can stand in the file together
  // during a rotation. `any_key` separates a signature that failed from an algorithm nobody
  // configured.
  for (const PublicKey& key : keys.public_keys) {
    if (key.type != alg.key_type) continue;
    any_key = true;
    if (verifyWithKey(alg, key.key.get(), input, *checked)) return {};
  }
  return Error::New(any_key ? "bad signature" : "algorithm not allowed");
}

// A NumericDate: a JSON number of seconds.
std::optional<int64_t> numericDate(const nlohmann::json& claims, const char* name) {
  auto it = claims.find(name);
  if (it == claims.end() || !it->is_number()) return std::nullopt;
  const double seconds = it->get<double>();
  // The bound keeps the cast within int64_t, where an out-of-range double would be undefined
  // behaviour. Fractions are rounded down: 1000.9 becomes 1000.
  if (!std::isfinite(seconds) || std::abs(seconds) > 1e15) return std::nullopt;
  return static_cast<int64_t>(std::floor(seconds));
}

// `aud` may be one string or an array of them; array members that are not strings are passed over,
// and one exact match is enough.
bool audienceHolds(const nlohmann::json& aud, const std::string& wanted) {
  if (aud.is_string()) return aud.get_ref<const std::string&>() == wanted;
  if (!aud.is_array()) return false;
  for (const auto& one : aud) {
    if (one.is_string() && one.get_ref<const std::string&>() == wanted) return true;
  }
  return false;
}

Error checkClaims(const nlohmann::json& claims, const VerifyRules& rules, int64_t now,
                  int64_t* expires) {
  // A date that is present but unusable makes the token malformed, whereas an absent `exp` gets
  // its own reason below and an absent `nbf` is accepted.
  if (claims.contains("exp") && !numericDate(claims, "exp")) return malformed();
  if (claims.contains("nbf") && !numericDate(claims, "nbf")) return malformed();
  const std::optional<int64_t> exp = numericDate(claims, "exp");
  if (!exp) return Error::New("token has no expiry");
  // No leeway is given for clock differences. With now at 1000, an `exp` of 1000 has already
  // expired, while an `nbf` of 1000 is already valid.
  if (*exp <= now) return Error::New("token expired");
  if (const std::optional<int64_t> nbf = numericDate(claims, "nbf"); nbf && *nbf > now) {
    return Error::New("token not yet valid");
  }
  if (!rules.issuer.empty()) {
    auto iss = claims.find("iss");
    if (iss == claims.end() || !iss->is_string() ||
        iss->get_ref<const std::string&>() != rules.issuer) {
      return Error::New("wrong issuer");
    }
  }
  if (!rules.audience.empty()) {
    auto aud = claims.find("aud");
    if (aud == claims.end() || !audienceHolds(*aud, rules.audience)) {
      return Error::New("wrong audience");
    }
  }
  *expires = *exp;
  return {};
}

}  // namespace

Result<Claims> VerifyJwt(std::string_view token, const Keys& keys, const VerifyRules& rules,
                         int64_t now) {
  const size_t first = token.find('.');
  const size_t second = first == std::string_view::npos ? first : token.find('.', first + 1);
  // Exactly two dots are required: "a.b.c" passes with dots at 1 and 3, while "a.b" and "a.b.c.d"
  // are malformed.
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
    return malformed();
  }
  std::optional<std::string> header_text = decodeSegment(token.substr(0, first));
  std::optional<std::string> payload_text =
      decodeSegment(token.substr(first + 1, second - first - 1));
  std::optional<std::string> signature = decodeSegment(token.substr(second + 1));
  // A signature that does not decode is left for later, so that a token with `alg` "none" is
  // reported by its algorithm and not by its empty signature.
  if (!header_text || !payload_text) return malformed();
  std::optional<nlohmann::json> header = parseObject(*header_text);
  if (!header) return malformed();
  auto alg_name = header->find("alg");
  if (alg_name == header->end() || !alg_name->is_string()) return malformed();
  const Algorithm* alg = nullptr;
  for (const Algorithm& known : kAlgorithms) {
    if (known.name == alg_name->get_ref<const std::string&>()) alg = &known;
  }
  // "none" and every algorithm not listed: no key can be configured for them.
  if (alg == nullptr) return Error::New("algorithm not allowed");
  // "none" writes an empty signature; a signed algorithm never does.
  if (!signature) return Error::New("bad signature");
  // The signature covers the encoded text before the second dot, exactly as received; encoding the
  // parsed JSON again could give other bytes.
  if (Error err = verifySignature(*alg, keys, token.substr(0, second), *signature); !err.ok()) {
    return err;
  }
  std::optional<nlohmann::json> payload = parseObject(*payload_text);
  if (!payload) return malformed();
  Claims claims;
  if (Error err = checkClaims(*payload, rules, now, &claims.expires); !err.ok()) return err;
  claims.payload = std::move(*payload);
  return claims;
}

}  // namespace morvalen::auth

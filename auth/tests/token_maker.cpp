/*
 * Makes key pairs and compact signed tokens for the tests. MakeToken writes the usual header and
 * hands over to SignToken, which encodes header and payload, signs that exact text with HMAC or a
 * private key according to the header's alg, and appends the signature. Claims are not checked, so
 * a test can sign expired or misshapen content.
 */
#include "auth/tests/token_maker.h"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>

#include <stdexcept>

namespace morvalen::auth::testing {
namespace {

// Chosen by the ending alone, so HS384, RS384 and ES384 share SHA-384; any name without a known
// ending gets SHA-256.
const EVP_MD* digestOf(const std::string& alg) {
  if (alg.ends_with("384")) return EVP_sha384();
  if (alg.ends_with("512")) return EVP_sha512();
  return EVP_sha256();
}

std::string publicPem(EVP_PKEY* key) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  PEM_write_bio_PUBKEY(bio.get(), key);
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio.get(), &data);
  // data points into memory owned by the BIO, so the text is copied before the BIO is freed.
  return std::string(data, static_cast<size_t>(len));
}

std::string signWithKey(const std::string& alg, EVP_PKEY* key, const std::string& input) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  size_t len = 0;
  // With a null output buffer, EVP_DigestSign reports only the largest size a signature may need.
  if (EVP_DigestSignInit(ctx.get(), nullptr, digestOf(alg), nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()),
                     input.size()) != 1) {
    throw std::runtime_error("sign");
  }
  std::string sig(len, '\0');
  EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                 reinterpret_cast<const unsigned char*>(input.data()), input.size());
  // A DER-encoded ECDSA signature varies in length and is often shorter than that maximum.
  sig.resize(len);
  if (!alg.starts_with("ES")) return sig;
  // DER to R || S, as JWS writes it.
  const size_t half = alg == "ES256" ? 32 : 48;
  // d2i_ECDSA_SIG moves the pointer it is given, hence a separate one.
  const auto* p = reinterpret_cast<const unsigned char*>(sig.data());
  std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> parsed(
      d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig.size())), &ECDSA_SIG_free);
  std::string raw(2 * half, '\0');
  // Pads with zeros on the left, so a 31-byte R still fills 32 bytes and S starts at a fixed
  // offset.
  BN_bn2binpad(ECDSA_SIG_get0_r(parsed.get()), reinterpret_cast<unsigned char*>(raw.data()),
               static_cast<int>(half));
  BN_bn2binpad(ECDSA_SIG_get0_s(parsed.get()), reinterpret_cast<unsigned char*>(raw.data()) + half,
               static_cast<int>(half));
  return raw;
}

}  // namespace

KeyPair MakeRsaKey() {
  // The deleter frees the key together with the last copy of the KeyPair.
  std::shared_ptr<EVP_PKEY> key(EVP_RSA_gen(2048), &EVP_PKEY_free);
  return KeyPair{key, publicPem(key.get())};
}

KeyPair MakeEcKey(const char* curve) {
  std::shared_ptr<EVP_PKEY> key(EVP_EC_gen(curve), &EVP_PKEY_free);
  return KeyPair{key, publicPem(key.get())};
}

// Base64url without '=' padding, as JWS requires. Three bytes give four characters, a remainder of
// one gives two, and of two gives three: "{}" becomes "e30".
std::string Base64Url(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    // Going through uint8_t keeps bytes above 0x7f from being sign-extended over their neighbours.
    const uint32_t n = uint32_t(uint8_t(bytes[i])) << 16 | uint32_t(uint8_t(bytes[i + 1])) << 8 |
                       uint8_t(bytes[i + 2]);
    for (int shift : {18, 12, 6, 0}) out += kAlphabet[(n >> shift) & 63];
  }
  if (i + 1 == bytes.size()) {
    const uint32_t n = uint32_t(uint8_t(bytes[i])) << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
  } else if (i + 2 == bytes.size()) {
    const uint32_t n = uint32_t(uint8_t(bytes[i])) << 16 | uint32_t(uint8_t(bytes[i + 1])) << 8;
    for (int shift : {18, 12, 6}) out += kAlphabet[(n >> shift) & 63];
  }
  return out;
}

std::string SignToken(const nlohmann::json& header, const nlohmann::json& payload,
                      const std::string& secret, EVP_PKEY* key) {
  // A header without alg yields "", which is then treated like any name that is not HS*.
  const std::string alg = header.value("alg", "");
  const std::string input = Base64Url(header.dump()) + "." + Base64Url(payload.dump());
  std::string sig;
  if (alg.starts_with("HS")) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(digestOf(alg), secret.data(), static_cast<int>(secret.size()),
         reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &len);
    sig.assign(reinterpret_cast<char*>(mac), len);
  } else if (key != nullptr) {
    // Without a key, as for "none", the signature stays empty and the token ends in a dot.
    sig = signWithKey(alg, key, input);
  }
  return input + "." + Base64Url(sig);
}

std::string MakeToken(const std::string& alg, const nlohmann::json& payload,
                      const std::string& secret, EVP_PKEY* key) {
  return SignToken({{"alg", alg}, {"typ", "JWT"}}, payload, secret, key);
}

}  // namespace morvalen::auth::testing

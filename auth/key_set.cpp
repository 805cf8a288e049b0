/*
 * Loads PEM public keys and holds them, together with the HMAC secret, as one immutable set behind
 * a shared pointer. Reload builds a complete new set and swaps the pointer under the mutex, so a
 * check that already holds the old set finishes with it. The constructor stores only the secret:
 * the file's keys are absent until the first successful Reload.
 */
#include "auth/key_set.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <fstream>
#include <sstream>

namespace morvalen::auth {
namespace {

constexpr std::string_view kPublicKeyBegin = "-----BEGIN PUBLIC KEY-----";

Result<PublicKey::Type> typeOf(EVP_PKEY* key) {
  if (EVP_PKEY_is_a(key, "RSA")) return PublicKey::Type::kRsa;
  if (EVP_PKEY_is_a(key, "EC")) {
    char group[64] = {};
    size_t len = 0;
    // OpenSSL can report a curve by either its SECG/X9.62 or its NIST name, so both spellings are
    // accepted.
    if (EVP_PKEY_get_group_name(key, group, sizeof group, &len) == 1) {
      const std::string_view name(group, len);
      if (name == "prime256v1" || name == "P-256") return PublicKey::Type::kEcP256;
      if (name == "secp384r1" || name == "P-384") return PublicKey::Type::kEcP384;
    }
    return Error::New("an EC key of a curve other than P-256 and P-384");
  }
  return Error::New("a key that is neither RSA nor EC");
}

}  // namespace

Result<std::vector<PublicKey>> ParsePublicKeys(std::string_view pem) {
  std::vector<PublicKey> keys;
  size_t at = 0;
  for (size_t n = 1;; ++n) {
    at = pem.find(kPublicKeyBegin, at);
    if (at == std::string_view::npos) break;
    // The block runs to the end of the text, but the PEM reader stops after the first key. Moving
    // `at` past the BEGIN marker alone is enough for the next find to reach the following block.
    const std::string_view block = pem.substr(at);
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(block.data(), static_cast<int>(block.size())), &BIO_free);
    EVP_PKEY* raw = bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr;
    ERR_clear_error();
    if (raw == nullptr) return Error::New("public key " + std::to_string(n) + " does not parse");
    // Ownership is taken before typeOf can fail, so the early return below also frees the key.
    std::shared_ptr<EVP_PKEY> key(raw, &EVP_PKEY_free);
    Result<PublicKey::Type> type = typeOf(raw);
    if (!type.ok())
      return Error::New("public key " + std::to_string(n) + ": " + type.error().Text());
    keys.push_back(PublicKey{*type, std::move(key)});
    at += kPublicKeyBegin.size();
  }
  if (keys.empty()) return Error::New("no PUBLIC KEY block");
  return keys;
}

Result<std::vector<PublicKey>> LoadPublicKeys(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error::New("cannot read " + path);
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return Error::New("cannot read " + path);
  Result<std::vector<PublicKey>> keys = ParsePublicKeys(text.str());
  if (!keys.ok()) return Error::New(path + ": " + keys.error().Text());
  return keys;
}

KeySet::KeySet(std::string secret, std::string key_file) : key_file_(std::move(key_file)) {
  auto keys = std::make_shared<Keys>();
  keys->secret = std::move(secret);
  current_ = std::move(keys);
}

Error KeySet::Reload() {
  if (key_file_.empty()) return {};
  // The file is read and parsed before the lock is taken, so Current never waits for the disk, and
  // a failure returns with `current_` untouched.
  Result<std::vector<PublicKey>> loaded = LoadPublicKeys(key_file_);
  if (!loaded.ok()) return loaded.error();
  std::lock_guard lock(mtx_);
  auto keys = std::make_shared<Keys>();
  // The secret is copied, not moved, because other threads may still be reading the old set.
  keys->secret = current_->secret;
  keys->public_keys = std::move(*loaded);
  current_ = std::move(keys);
  return {};
}

std::shared_ptr<const Keys> KeySet::Current() const {
  std::lock_guard lock(mtx_);
  return current_;
}

}  // namespace morvalen::auth

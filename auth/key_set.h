// The keys that tokens are checked against: the HMAC secret of the configuration and the public
// keys (RSA, EC P-256/P-384) of a PEM file, which Reload reads again (on SIGHUP) without a
// restart. A file that fails to load leaves the keys in force as they were.
//
//   KeySet keys("secret", "/etc/morvalen/jwt.pem");
//   if (Error err = keys.Reload(); !err.ok()) ...  // at start-up: a load error
//   std::shared_ptr<const Keys> now = keys.Current();  // one consistent set per check
//
// Thread-safety: Current and Reload may be called from any thread; a Keys is immutable.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "commons/error.h"

using EVP_PKEY = struct evp_pkey_st;

namespace morvalen::auth {

// One public key of the file, with what it can check.
struct PublicKey {
  enum class Type { kRsa, kEcP256, kEcP384 };
  Type type;
  std::shared_ptr<EVP_PKEY> key;
};

struct Keys {
  std::string secret;  // HS256/384/512; empty: none
  std::vector<PublicKey> public_keys;
};

// Every PUBLIC KEY block of a PEM text, in order. Fails on a text without one, on a block that
// does not parse, and on a key of another type or curve.
Result<std::vector<PublicKey>> ParsePublicKeys(std::string_view pem);
// The same from a file.
Result<std::vector<PublicKey>> LoadPublicKeys(const std::string& path);

class KeySet {
 public:
  KeySet(std::string secret, std::string key_file);

  // Reads the key file again (nothing to read without one). On failure the keys stay as they
  // were and the error says why.
  Error Reload();
  std::shared_ptr<const Keys> Current() const;
  const std::string& key_file() const { return key_file_; }

 private:
  const std::string key_file_;
  mutable std::mutex mtx_;  // guards current_
  std::shared_ptr<const Keys> current_;
};

}  // namespace morvalen::auth

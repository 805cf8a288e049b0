/*
 * Checks how public keys are read from PEM text and how a KeySet swaps them when its file changes.
 * The reload test judges the keys from outside: it verifies one token per key after each Reload
 * and looks at which of them passes.
 */
#include "auth/key_set.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "auth/jwt_verifier.h"
#include "auth/tests/token_maker.h"

namespace morvalen::auth {
namespace {

// Owns a file in /tmp for the length of a test: created empty under a unique name, and removed by
// the destructor.
class TempFile {
 public:
  TempFile() {
    // A writable array, because mkstemp replaces the X's in place.
    char name[] = "/tmp/morvalen-keys-XXXXXX";
    const int fd = mkstemp(name);
    if (fd >= 0) close(fd);
    path_ = name;
  }
  ~TempFile() { std::remove(path_.c_str()); }
  // The temporary stream is closed at the end of the statement, so the text is in the file before
  // a following Reload reads it.
  void Write(const std::string& text) const { std::ofstream(path_, std::ios::trunc) << text; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(KeySet, ParsesOnlyPublicKeysOfKnownTypes) {
  const testing::KeyPair rsa = testing::MakeRsaKey();
  const testing::KeyPair ec = testing::MakeEcKey("P-256");
  // Text outside the PEM blocks is skipped, and the keys keep the order of the blocks.
  auto two = ParsePublicKeys("comment\n" + rsa.public_pem + "\n" + ec.public_pem);
  ASSERT_TRUE(two.ok()) << two.error().Text();
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[0].type, PublicKey::Type::kRsa);
  EXPECT_EQ((*two)[1].type, PublicKey::Type::kEcP256);

  EXPECT_FALSE(ParsePublicKeys("").ok());
  // The markers are right but the body holds no key, which is an error and not an empty list.
  EXPECT_FALSE(
      ParsePublicKeys("-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n").ok());
  // A sound key on a curve that is not supported.
  EXPECT_FALSE(ParsePublicKeys(testing::MakeEcKey("P-521").public_pem).ok());
  EXPECT_FALSE(LoadPublicKeys("/nonexistent/keys.pem").ok());
}

// Rotation: a new file replaces the keys; a broken file keeps the old ones.
TEST(KeySet, ReloadReplacesKeysAndKeepsThemWhenTheFileFails) {
  const testing::KeyPair first = testing::MakeRsaKey();
  const testing::KeyPair second = testing::MakeRsaKey();
  // Far beyond the time used in valid, so expiry plays no part.
  const nlohmann::json claims = {{"sub", "s"}, {"exp", 4'000'000'000}};
  const std::string by_first = testing::MakeToken("RS256", claims, "", first.key.get());
  const std::string by_second = testing::MakeToken("RS256", claims, "", second.key.get());
  auto valid = [](const KeySet& keys, const std::string& token) {
    // Asks for Current() on every call, so it sees the result of the latest Reload.
    return VerifyJwt(token, *keys.Current(), {}, 1'700'000'000).ok();
  };

  TempFile file;
  file.Write(first.public_pem);
  KeySet keys("", file.path());
  ASSERT_TRUE(keys.Reload().ok());
  EXPECT_TRUE(valid(keys, by_first));
  EXPECT_FALSE(valid(keys, by_second));

  file.Write(second.public_pem);
  ASSERT_TRUE(keys.Reload().ok());
  EXPECT_FALSE(valid(keys, by_first));
  EXPECT_TRUE(valid(keys, by_second));

  file.Write("not a key");
  EXPECT_FALSE(keys.Reload().ok());
  EXPECT_TRUE(valid(keys, by_second));
}

}  // namespace
}  // namespace morvalen::auth

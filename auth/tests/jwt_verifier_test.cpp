/*
 * Checks VerifyJwt against freshly signed tokens, at a fixed time, and compares the exact refusal
 * text. Each table row makes its token through a function, names the keys and rules to verify
 * with, and gives the expected error. The rows share one set of generated keys and start from the
 * same valid claims, changing one thing at a time so that the refusal has a single cause. Key
 * confusion is covered as well: an HMAC made over the RSA public key's text must fail when no
 * secret is configured.
 */
#include "auth/jwt_verifier.h"

#include <gtest/gtest.h>

#include <functional>

#include "auth/tests/token_maker.h"

namespace morvalen::auth {
namespace {

using nlohmann::json;
using testing::MakeToken;
using testing::SignToken;

// Passed to VerifyJwt as the current time, so that no result depends on the machine's clock.
constexpr int64_t kNow = 1'800'000'000;
const std::string kSecret = "a-secret-of-the-test";

// Key pairs and the key sets built from them. other_rsa is in neither set, so its signatures must
// fail. public_only has the same public keys as all but is given no secret, which is how the HMAC
// refusals are produced. The pairs are member initializers, so they exist before the constructor
// body joins their PEM texts.
struct Fixture {
  testing::KeyPair rsa = testing::MakeRsaKey();
  testing::KeyPair other_rsa = testing::MakeRsaKey();
  testing::KeyPair ec256 = testing::MakeEcKey("P-256");
  testing::KeyPair ec384 = testing::MakeEcKey("P-384");
  Keys all;
  Keys public_only;
  Fixture() {
    all.secret = kSecret;
    auto keys = ParsePublicKeys(rsa.public_pem + ec256.public_pem + ec384.public_pem);
    all.public_keys = *keys;
    public_only.public_keys = *keys;
  }
};

// Built on first use and kept until the process ends: the tests share the costly RSA keys, and the
// pointers to its key sets held in the table stay valid.
const Fixture& F() {
  static const Fixture f;
  return f;
}

// Claims that pass both rule sets of the table, valid for 60 seconds after kNow. Members of extra
// replace those of the same name or are added; nothing can be removed this way, so a test for a
// missing claim erases it from the result.
json claims(json extra = json::object()) {
  json c = {{"sub", "user-1"}, {"exp", kNow + 60}, {"iss", "issuer-a"}, {"aud", "gateway"}};
  for (auto& [k, v] : extra.items()) c[k] = v;
  return c;
}

// Changes one character in the middle of the signature (the last one may carry only padding bits).
std::string tamperSignature(std::string token) {
  // The tenth character of the signature. An 'A' becomes 'B' and anything else 'A', so the
  // character is sure to differ while the text stays valid base64url.
  char& c = token[token.rfind('.') + 10];
  c = c == 'A' ? 'B' : 'A';
  return token;
}

// One row of the table. The token is a function, so it is made inside the loop, under the trace
// that names the row. A null keys pointer means an empty key set.
struct Case {
  const char* name;
  std::function<std::string()> token;
  const Keys* keys;
  VerifyRules rules;
  std::string want;  // "" = valid
};

TEST(JwtVerifier, TableOfTokens) {
  const Fixture& f = F();
  const VerifyRules any;
  // Issuer and audience, both matched by the default claims. Rows that verify with the default
  // rules instead show that these two claims are then not the cause of a refusal.
  const VerifyRules strict{"issuer-a", "gateway"};
  const std::vector<Case> cases = {
      {"HS256", [] { return MakeToken("HS256", claims(), kSecret); }, &f.all, strict, ""},
      {"HS384", [] { return MakeToken("HS384", claims(), kSecret); }, &f.all, any, ""},
      {"HS512", [] { return MakeToken("HS512", claims(), kSecret); }, &f.all, any, ""},
      {"RS256", [&] { return MakeToken("RS256", claims(), "", f.rsa.key.get()); }, &f.all, strict,
       ""},
      {"RS512", [&] { return MakeToken("RS512", claims(), "", f.rsa.key.get()); }, &f.all, any, ""},
      {"ES256", [&] { return MakeToken("ES256", claims(), "", f.ec256.key.get()); }, &f.all, strict,
       ""},
      {"ES384", [&] { return MakeToken("ES384", claims(), "", f.ec384.key.get()); }, &f.all, any,
       ""},
      {"audience in a list",
       [] {
         // The inner braces become the JSON array ["x","gateway"]; one matching entry is enough.
         return MakeToken("HS256", claims({{"aud", {"x", "gateway"}}}), kSecret);
       },
       &f.all, strict, ""},
      {"nbf passed",
       [] {
         return MakeToken("HS256", claims({{"nbf", kNow - 5}}), kSecret);
       },
       &f.all, any, ""},
      {"expired",
       [] {
         return MakeToken("HS256", claims({{"exp", kNow - 1}}), kSecret);
       },
       &f.all, any, "token expired"},
      {"expires now",
       [] {
         // The boundary: a token is valid only while the time is below exp, so exp equal to kNow
         // is already too late.
         return MakeToken("HS256", claims({{"exp", kNow}}), kSecret);
       },
       &f.all, any, "token expired"},
      {"no exp",
       [] {
         json c = claims();
         c.erase("exp");
         return MakeToken("HS256", c, kSecret);
       },
       &f.all, any, "token has no expiry"},
      {"exp as text",
       [] {
         // A claim of the wrong type makes the token malformed; it is not treated as a missing
         // expiry.
         return MakeToken("HS256", claims({{"exp", "soon"}}), kSecret);
       },
       &f.all, any, "malformed token"},
      {"not yet valid",
       [] {
         // Thirty seconds ahead, yet before exp at kNow + 60, so nbf alone causes the refusal.
         return MakeToken("HS256", claims({{"nbf", kNow + 30}}), kSecret);
       },
       &f.all, any, "token not yet valid"},
      {"wrong secret", [] { return MakeToken("HS256", claims(), "another secret"); }, &f.all, any,
       "bad signature"},
      {"wrong RSA key", [&] { return MakeToken("RS256", claims(), "", f.other_rsa.key.get()); },
       &f.all, any, "bad signature"},
      {"ES256 by an unknown P-256 key",
       [&] { return MakeToken("ES256", claims(), "", testing::MakeEcKey("P-256").key.get()); },
       &f.all, any, "bad signature"},
      {"alg none",
       [] {
         // SignToken leaves the signature empty here, so the token ends in a dot and still has
         // three parts.
         return SignToken({{"alg", "none"}}, claims(), "");
       },
       &f.all, any, "algorithm not allowed"},
      {"alg None",
       [] {
         return SignToken({{"alg", "None"}}, claims(), "");
       },
       &f.all, any, "algorithm not allowed"},
      {"alg none without the last dot",
       [] {
         std::string t = SignToken({{"alg", "none"}}, claims(), "");
         // Without the final dot only two parts remain, so the shape is refused before the
         // algorithm matters.
         return t.substr(0, t.size() - 1);
       },
       &f.all, any, "malformed token"},
      {"HMAC without a secret", [] { return MakeToken("HS256", claims(), kSecret); },
       &f.public_only, any, "algorithm not allowed"},
      {"HMAC over the public key's text",
       [&] { return MakeToken("HS256", claims(), f.rsa.public_pem); }, &f.public_only, any,
       "algorithm not allowed"},
      {"RS256 without public keys",
       [&] { return MakeToken("RS256", claims(), "", f.rsa.key.get()); }, nullptr, any,
       "algorithm not allowed"},
      {"ES384 key named for ES256",
       [&] { return MakeToken("ES256", claims(), "", f.ec384.key.get()); }, &f.all, any,
       "bad signature"},
      {"wrong issuer",
       [] {
         return MakeToken("HS256", claims({{"iss", "issuer-b"}}), kSecret);
       },
       &f.all, strict, "wrong issuer"},
      {"no issuer",
       [] {
         json c = claims();
         c.erase("iss");
         return MakeToken("HS256", c, kSecret);
       },
       &f.all, strict, "wrong issuer"},
      {"wrong audience",
       [] {
         return MakeToken("HS256", claims({{"aud", "elsewhere"}}), kSecret);
       },
       &f.all, strict, "wrong audience"},
      {"audience list without it",
       [] {
         return MakeToken("HS256", claims({{"aud", {"a", "b"}}}), kSecret);
       },
       &f.all, strict, "wrong audience"},
      {"two parts", [] { return std::string("abc.def"); }, &f.all, any, "malformed token"},
      {"four parts", [] { return MakeToken("HS256", claims(), kSecret) + ".x"; }, &f.all, any,
       "malformed token"},
      {"not base64url", [] { return std::string("a+b.c/d.e=f"); }, &f.all, any, "malformed token"},
      {"header not JSON",
       [] { return testing::Base64Url("{nope") + "." + testing::Base64Url("{}") + ".AA"; }, &f.all,
       any, "malformed token"},
      {"empty", [] { return std::string(); }, &f.all, any, "malformed token"},
      {"tampered payload",
       [] {
         std::string t = MakeToken("HS256", claims(), kSecret);
         const size_t a = t.find('.'), b = t.find('.', a + 1);
         // The header and the old signature stay, the latter with its leading dot; only the
         // payload between the two dots is replaced.
         return t.substr(0, a + 1) + testing::Base64Url(claims({{"sub", "admin"}}).dump()) +
                t.substr(b);
       },
       &f.all, any, "bad signature"},
      {"tampered signature", [] { return tamperSignature(MakeToken("HS256", claims(), kSecret)); },
       &f.all, any, "bad signature"},
      {"tampered RS256 signature",
       [&] { return tamperSignature(MakeToken("RS256", claims(), "", f.rsa.key.get())); }, &f.all,
       any, "bad signature"},
      {"tampered ES256 signature",
       [&] { return tamperSignature(MakeToken("ES256", claims(), "", f.ec256.key.get())); }, &f.all,
       any, "bad signature"},
      {"signed payload that is not an object",
       [] {
         // Signed with the right secret, so the refusal comes from the payload being [] and not
         // from the signature.
         return SignToken({{"alg", "HS256"}}, json::array(), kSecret);
       },
       &f.all, any, "malformed token"},
  };
  const Keys none;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Claims> got = VerifyJwt(c.token(), c.keys ? *c.keys : none, c.rules, kNow);
    if (c.want.empty()) {
      // ASSERT ends the whole test at the first wrong outcome, since reading a value or an error
      // that is not there would be invalid.
      ASSERT_TRUE(got.ok()) << got.error().Text();
      EXPECT_EQ(got->payload["sub"], "user-1");
      EXPECT_EQ(got->expires, kNow + 60);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Text(), c.want);
    }
  }
}

// The token is well signed but expired, so it gets as far as the claim checks. Its first ten
// characters, part of the encoded header, must not turn up in the reason.
TEST(JwtVerifier, ReasonNeverQuotesTheToken) {
  const std::string token = MakeToken("HS256", claims({{"exp", kNow - 1}}), kSecret);
  Result<Claims> got = VerifyJwt(token, F().all, {}, kNow);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text().find(token.substr(0, 10)), std::string::npos);
}

}  // namespace
}  // namespace morvalen::auth

/*
 * Checks Base64 encoding against known pairs, decoding with and without padding, and the empty
 * string that refused input gives.
 */
#include "commons/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace morvalen {
namespace {

TEST(Base64Test, EncodesTheRfcVectorsWithPadding) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (auto [in, out] : cases) {
    EXPECT_EQ(Base64Encode(in), out) << in;
    // Starting from "x" shows that appending keeps what the string already held.
    std::string appended = "x";
    AppendBase64(in, &appended);
    EXPECT_EQ(appended, std::string("x") + out) << in;
    EXPECT_EQ(Base64Decode(out), in) << out;
  }
}

TEST(Base64Test, EveryByteValueRoundTrips) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  // 37 leaves 1 when divided by 3, so the lengths 0, 37, 74 go through all three remainders, which
  // take zero, two and one padding characters.
  for (size_t n = 0; n <= all.size(); n += 37) {
    const std::string part = all.substr(0, n);
    std::string padded = Base64Encode(part);
    EXPECT_EQ(Base64Decode(padded), part) << n;
    while (!padded.empty() && padded.back() == '=') padded.pop_back();
    EXPECT_EQ(Base64Decode(padded), part) << n;  // unpadded, as grpc sends its details
  }
}

TEST(Base64Test, DecodingIsLenientAboutTheAlphabetButRefusesGarbage) {
  EXPECT_EQ(Base64Decode("-_8"), Base64Decode("+/8"));  // the URL-safe alphabet
  // One digit carries 6 bits, too few for a byte.
  EXPECT_EQ(Base64Decode("A"), "");                     // no length decodes to one digit
  EXPECT_EQ(Base64Decode("AA*A"), "");
  // Whitespace is refused too, and the valid "Zm9v" before it is not kept.
  EXPECT_EQ(Base64Decode("Zm9v YmFy"), "");
}

}  // namespace
}  // namespace morvalen

/*
 * Checks the strict UTF-8 rules at their edges: where a valid prefix ends, how long a single
 * sequence is, and that encoded code points pass the same validation.
 */
#include "commons/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace morvalen {
namespace {

TEST(Utf8Test, ValidityAndTheValidPrefix) {
  const struct {
    std::string text;
    size_t valid_prefix;
  } cases[] = {
      {"", 0},
      {"plain ascii", 11},
      {"\xc3\xa9t\xc3\xa9", 5},  // été
      {"\xe2\x82\xac", 3},       // €
      {"\xf0\x9f\x98\x80", 4},   // U+1F600
      {"\xf4\x8f\xbf\xbf", 4},   // U+10FFFF
      {"\xc3", 0},               // truncated
      {"ab\xe2\x82", 2},         // truncated
      {"\x80", 0},               // lone continuation
      {"\xc0\xaf", 0},           // overlong
      {"x\xe0\x80\xaf", 1},      // overlong
      {"\xed\xa0\x80", 0},       // surrogate
      {"\xed\x9f\xbf", 3},       // U+D7FF, the last before the surrogates
      {"\xf4\x90\x80\x80", 0},   // past U+10FFFF
      {"\xf0\x8f\xbf\xbf", 0},   // overlong
      {"ok\xff", 2},
      {std::string("a\0b", 3), 3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidUtf8Prefix(c.text), c.valid_prefix) << ::testing::PrintToString(c.text);
    // A text is valid exactly when its valid prefix is all of it, so one table serves both
    // functions.
    EXPECT_EQ(IsValidUtf8(c.text), c.valid_prefix == c.text.size())
        << ::testing::PrintToString(c.text);
  }
}

TEST(Utf8Test, SequenceLengthCountsEachInvalidByteAlone) {
  // The literal is split because "a" is a hex digit and would otherwise be read as part of the
  // \x82 escape.
  const std::string text =
      "\xe2\x82"
      "a\xf0\x9f\x98\x80";
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  // E2 needs two continuation bytes, but the third byte is "a"; the 82 after it cannot start a
  // sequence either.
  EXPECT_EQ(Utf8SequenceLength(p, end), 0u);
  EXPECT_EQ(Utf8SequenceLength(p + 1, end), 0u);
  EXPECT_EQ(Utf8SequenceLength(p + 2, end), 1u);
  EXPECT_EQ(Utf8SequenceLength(p + 3, end), 4u);
  // Only three of the four bytes lie before this end.
  EXPECT_EQ(Utf8SequenceLength(p + 3, end - 1), 0u) << "cut by the end";
}

TEST(Utf8Test, AppendsEachCodePointAsItsShortestForm) {
  // The values sit on both sides of each change in length (0x7f and 0x80, for instance) and of the
  // surrogate gap.
  for (uint32_t cp :
       {0x0u, 0x7fu, 0x80u, 0x7ffu, 0x800u, 0xd7ffu, 0xe000u, 0xfffdu, 0x10000u, 0x10ffffu}) {
    std::string out;
    AppendUtf8(cp, &out);
    EXPECT_TRUE(IsValidUtf8(out)) << cp;
    const auto* p = reinterpret_cast<const unsigned char*>(out.data());
    // Since overlong forms are invalid, one valid sequence filling the whole output is the
    // shortest form.
    EXPECT_EQ(Utf8SequenceLength(p, p + out.size()), out.size()) << cp;
  }
  std::string euro;
  // 0x20ac splits into 0x2, 0x02 and 0x2c, giving E2, 82 and AC.
  AppendUtf8(0x20ac, &euro);
  EXPECT_EQ(euro, "\xe2\x82\xac");
  EXPECT_EQ(std::string(kReplacementUtf8), "\xef\xbf\xbd");
}

}  // namespace
}  // namespace morvalen

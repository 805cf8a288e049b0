/*
 * Exercises the reader through its public methods: skipping values, decoding strings and telling
 * kinds apart. The skip tests check where the reader stops on valid input and which offset and
 * context it reports on invalid input. The string tests compare the decoded bytes and, in places,
 * the final position. Long runs and very deep nesting are built in code to reach the block scanner
 * and the heap part of the container stack.
 */
#include "wire/reader.h"

#include <gtest/gtest.h>

#include <string>

namespace morvalen::wire {
namespace {

using namespace std::string_literals;

// The expected number is the offset after the value, so leading whitespace counts and trailing
// bytes do not: the last case is 4 bytes of whitespace plus 9 of array, 13 in all.
TEST(JsonReaderSkip, ValidValuesEndWhereTheyShould) {
  const std::pair<std::string, size_t> cases[] = {
      // text, length of the value in it
      {"0", 1},
      {"-0", 2},
      {"12.5e-3,", 7},
      {"1E+2]", 4},
      {"0123", 1},  // a number ends before the second digit; what follows is not ours
      {"true", 4},
      {"false}", 5},
      {"null ", 4},
      {R"("")", 2},
      {R"("a\"b" x)", 6},
      {R"("\u00e9\/\b\f\n\r\t\\")", 22},
      {"\"\xFF\xE2\x82\"", 5},  // invalid UTF-8 is a matter for decoding, not for validity
      {"[]", 2},
      {"{}", 2},
      {"[ ]", 3},
      {"{ }", 3},
      {R"([1,"a",[],{},null,true,false])", 29},
      {R"({"a":{"b":[{"c":[]}]},"d":1} tail)", 28},
      {" \n\t\r[ 1 , 2 ] ", 13},
  };
  for (const auto& [text, length] : cases) {
    SCOPED_TRACE(text);
    Reader reader(text);
    Error err = reader.SkipValue();
    EXPECT_TRUE(err.ok()) << err.Text();
    EXPECT_EQ(reader.Offset(), length);
  }
}

// Only a fragment of each message is matched. In the case with offset 15, the innermost open
// container is the object begun at offset 9, so the ']' at 15 must be refused although an array is
// open further out.
TEST(JsonReaderSkip, InvalidValuesFail) {
  const std::pair<std::string, std::string> cases[] = {
      // text, part of the error
      {"", "unexpected end of input"},
      {"   ", "unexpected end of input"},
      {"-", "unexpected end of input"},
      {"-a", "offset 1 in numeric literal"},
      {"1.", "unexpected end of input"},
      {"1.e3", "offset 2 after decimal point"},
      {"1e", "unexpected end of input"},
      {"1e+x", "offset 3 in exponent"},
      {"+1", "offset 0 looking for beginning of value"},
      {".5", "offset 0"},
      {"tru", "unexpected end of input"},
      {"trUe", "offset 2 in literal"},
      {"nul", "unexpected end of input"},
      {"\"abc", "unexpected end of input"},
      {"\"a\x1f\"", "offset 2 in string literal"},
      {"\"\\", "unexpected end of input"},
      {"\"\\x\"", "offset 2 in string escape code"},
      {"\"\\u12\"", "offset 5 in \\u hexadecimal"},
      {"\"\\u12", "unexpected end of input"},
      {"[", "unexpected end of input"},
      {"[1", "unexpected end of input"},
      {"[1,", "unexpected end of input"},
      {"[1,]", "offset 3 looking for beginning of value"},
      {"[1 2]", "offset 3 after array element"},
      {"[1}", "offset 2 after array element"},
      {"{", "unexpected end of input"},
      {"{1:2}", "offset 1 looking for beginning of object key string"},
      {R"({"a"})", "offset 4 after object key"},
      {R"({"a":})", "offset 5 looking for beginning of value"},
      {R"({"a":1,})", "offset 7 looking for beginning of object key string"},
      {R"({"a":1])", "offset 6 after object key:value pair"},
      {R"([{"a":[1,{"b":2]]}])", "offset 15 after object key:value pair"},
      {"\x01", "offset 0"},
  };
  for (const auto& [text, error] : cases) {
    SCOPED_TRACE(text);
    Reader reader(text);
    Error err = reader.SkipValue();
    ASSERT_FALSE(err.ok());
    EXPECT_NE(err.Text().find(error), std::string::npos) << err.Text();
  }
}

// One object to two arrays gives a pattern of period 3, which does not divide 64, so neighbouring
// words of the container stack hold different bits. A mix-up between words would then show as a
// wrong closing bracket.
TEST(JsonReaderSkip, DeepNestingOfEveryShape) {
  constexpr int kDepth = 300000;
  std::string mixed;
  for (int i = 0; i < kDepth; ++i) mixed += i % 3 == 0 ? R"({"k":)" : "[";
  mixed += "0";
  for (int i = kDepth - 1; i >= 0; --i) mixed += i % 3 == 0 ? "}" : "]";
  Reader ok(mixed);
  EXPECT_TRUE(ok.SkipValue().ok());
  EXPECT_TRUE(ok.AtEnd());

  // The wrong closing bracket deep inside is found.
  std::string wrong = mixed;
  // The last kDepth bytes are all closing brackets, so this index falls among them, at nesting
  // level 149999 counted from 0. That level is an array, as 149999 % 3 is 2, and its ']' becomes
  // '}'.
  wrong[wrong.size() - kDepth / 2] = wrong[wrong.size() - kDepth / 2] == '}' ? ']' : '}';
  Reader bad(wrong);
  EXPECT_FALSE(bad.SkipValue().ok());

  // About a million open arrays; the exact text shows that an error at the end of input carries
  // neither offset nor context.
  const std::string open(1 << 20, '[');
  Reader unclosed(open);
  Error err = unclosed.SkipValue();
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.Text(), "json: unexpected end of input");
}

// The 64-byte run fills four whole blocks, so the two-byte character starts right on a block
// boundary. The s suffix on "a\0b" keeps the bytes after the NUL in the expected string.
TEST(JsonReaderString, ReadsAndReplacesTheTarget) {
  const std::pair<std::string, std::string> cases[] = {
      {R"("plain")", "plain"},
      {R"("")", ""},
      {R"("a\u0000b")", "a\0b"s},
      {R"("\uD83D\uDE00")", "\xF0\x9F\x98\x80"},
      {"\"x\xE2\x82\"", "x\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\"" + std::string(64, 'a') + "\xC3\xA9" + std::string(17, 'b') + "\"",
       std::string(64, 'a') + "\xC3\xA9" + std::string(17, 'b')},
  };
  for (const auto& [json, text] : cases) {
    SCOPED_TRACE(json);
    std::string out = "previous contents";
    // The added comma shows that reading stops right after the closing quote. The text needs a
    // name because the reader only points into it.
    const std::string input = json + ",";
    Reader reader(input);
    Error err = reader.ReadString(&out);
    EXPECT_TRUE(err.ok()) << err.Text();
    EXPECT_EQ(out, text);
    EXPECT_EQ(reader.Offset(), json.size());
  }
}

TEST(JsonReaderString, SpecialBytesAtEveryPositionOfALongRun) {
  // Runs are scanned 16 bytes at a time: a quote, escape, control or non-ASCII byte must be
  // found wherever it falls in a block.
  for (size_t at = 0; at < 48; ++at) {
    SCOPED_TRACE(at);
    const std::string head(at, 'x');
    const std::string tail(40, 'y');
    std::string out;
    const std::string with_escape = "\"" + head + "\\n" + tail + "\"";
    Reader escaped(with_escape);
    ASSERT_TRUE(escaped.ReadString(&out).ok());
    EXPECT_EQ(out, head + "\n" + tail);

    const std::string with_invalid = "\"" + head + "\xFF" + tail + "\"";
    Reader invalid(with_invalid);
    ASSERT_TRUE(invalid.ReadString(&out).ok());
    EXPECT_EQ(out, head + "\xEF\xBF\xBD" + tail);

    const std::string with_control = "\"" + head + "\x1F" + tail + "\"";
    Reader control(with_control);
    EXPECT_FALSE(control.ReadString(&out).ok());
    // Skipping must refuse the control byte as well, since it scans with a different kind of run
    // from decoding.
    Reader skipped(with_control);
    EXPECT_FALSE(skipped.SkipValue().ok());

    const std::string with_quote = "\"" + head + "\"" + tail;
    Reader early(with_quote);
    ASSERT_TRUE(early.ReadString(&out).ok());
    EXPECT_EQ(out, head);
    // The head plus its two quotes: with `at` 5 the reader ends at offset 7, leaving the tail
    // unread.
    EXPECT_EQ(early.Offset(), at + 2);
  }
}

// One byte decides the kind, so a lone "-" counts as a number here although SkipValue rejects it.
TEST(JsonReader, Kinds) {
  const std::pair<std::string, Kind> cases[] = {
      {"{", Kind::kObject},  {"[", Kind::kArray},  {"\"", Kind::kString}, {"-", Kind::kNumber},
      {"7", Kind::kNumber},  {"t", Kind::kTrue},   {"f", Kind::kFalse},   {"n", Kind::kNull},
      {"x", Kind::kInvalid}, {"", Kind::kInvalid},
  };
  for (const auto& [text, kind] : cases) EXPECT_EQ(Reader(text).PeekKind(), kind) << text;
  EXPECT_STREQ(KindName(Kind::kTrue), "bool");
  EXPECT_STREQ(KindName(Kind::kFalse), "bool");
  EXPECT_STREQ(KindName(Kind::kObject), "object");
}

}  // namespace
}  // namespace morvalen::wire

/*
 * Checks the two writers of JSON text: AppendString, which quotes plain text, and AppendCompact,
 * which rewrites JSON that is already encoded. Both must escape the same HTML characters, but the
 * second has to leave existing escapes alone. The cases compare whole outputs, so an extra or
 * missing byte fails them.
 */
#include "wire/escape.h"

#include <gtest/gtest.h>

#include <string>

#include "wire/compact.h"

namespace morvalen::wire {
namespace {

std::string asJsonString(std::string_view text) {
  std::string out;
  AppendString(text, &out);
  return out;
}

TEST(JsonEscape, EveryASCIIByte) {
  for (int c = 0; c < 0x80; ++c) {
    SCOPED_TRACE(c);
    const std::string text(1, static_cast<char>(c));
    std::string want;
    switch (c) {
      case '"':
        want = R"(\")";
        break;
      case '\\':
        want = R"(\\)";
        break;
      case '\n':
        want = R"(\n)";
        break;
      case '\r':
        want = R"(\r)";
        break;
      case '\t':
        want = R"(\t)";
        break;
      default: {
        if (c < 0x20 || c == '<' || c == '>' || c == '&') {
          // Six characters of escape and the terminating NUL.
          char escape[7];
          snprintf(escape, sizeof escape, "\\u%04x", c);
          want = escape;
        } else {
          want = text;
        }
      }
    }
    EXPECT_EQ(asJsonString(text), "\"" + want + "\"");
  }
}

TEST(JsonEscape, SpecialBytesAtEveryPositionOfALongRun) {
  const std::pair<std::string, std::string> specials[] = {
      {"<", "\\u003c"},         {"&", "\\u0026"},
      {"\"", "\\\""},           {"\x01", "\\u0001"},
      {"\xFF", "\\ufffd"},      {"\xE2\x80\xA8", "\\u2028"},
      {"\xC3\xA9", "\xC3\xA9"}, {"\xE2\x82", "\\ufffd\\ufffd"},
  };
  for (size_t at = 0; at < 40; ++at) {
    for (const auto& [special, escaped] : specials) {
      SCOPED_TRACE(at);
      const std::string head(at, 'a');
      const std::string tail(35, 'b');
      EXPECT_EQ(asJsonString(head + special + tail), "\"" + head + escaped + tail + "\"");
    }
  }
}

TEST(JsonEscape, AppendsToWhatIsThere) {
  std::string out = "[";
  AppendString("a", &out);
  out.push_back(',');
  AppendString("", &out);
  EXPECT_EQ(out, R"(["a","")");
}

TEST(JsonCompact, RemovesOnlyWhitespaceBetweenTokens) {
  const std::pair<std::string, std::string> cases[] = {
      {" { \"a b\" : [ 1 ,\t2 ] ,\n\"c\" : \" x \" } ", R"({"a b":[1,2],"c":" x "})"},
      {R"("\"<\\>\"")", R"("\"\u003c\\\u003e\"")"},
      {R"("\u003c")", R"("\u003c")"},
      {"\"" + std::string(50, ' ') + "&" + std::string(50, ' ') + "\"",
       "\"" + std::string(50, ' ') + "\\u0026" + std::string(50, ' ') + "\""},
  };
  for (const auto& [raw, want] : cases) {
    std::string out;
    ASSERT_TRUE(AppendCompact(raw, &out).ok()) << raw;
    EXPECT_EQ(out, want);
  }
}

// Inputs such as "1 2" begin with a valid value, so an empty `out` shows that validation comes
// before any writing.
TEST(JsonCompact, RejectsAnythingButOneValue) {
  for (std::string raw : {"", "1 2", "[1,]", "\"a", "{} {}", "nul"}) {
    std::string out;
    EXPECT_FALSE(AppendCompact(raw, &out).ok()) << raw;
    EXPECT_TRUE(out.empty());
  }
}

}  // namespace
}  // namespace morvalen::wire

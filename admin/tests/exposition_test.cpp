/*
 * Checks the text format's building blocks: how numbers are written, how label values and help are
 * escaped, and how TextWriter joins them into families and samples.
 */
#include "admin/exposition.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace morvalen::admin {
namespace {

TEST(ExpositionTest, ValuesAreShortAndReadBack) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {{0, "0"},
               {1, "1"},
               {10, "10"},
               {0.0005, "0.0005"},
               {0.0001, "0.0001"},
               {0.00025, "0.00025"},
               {2.5, "2.5"},
               {-3.75, "-3.75"},
               {123456789012.5, "123456789012.5"},
               {1e21, "1e+21"},
               {1e-12, "1e-12"},
               {std::numeric_limits<double>::infinity(), "+Inf"},
               {-std::numeric_limits<double>::infinity(), "-Inf"},
               {std::nan(""), "NaN"}};
  for (const auto& c : cases) {
    EXPECT_EQ(FormatValue(c.value), c.text) << c.value;
    if (std::isfinite(c.value)) {
      // Parsing the text must give the identical double, not a near one. NaN could not pass, as it
      // equals nothing.
      EXPECT_EQ(std::stod(FormatValue(c.value)), c.value);
    }
  }
  // This sum is 0.30000000000000004, not 0.3, so the short form must still keep 17 digits here.
  EXPECT_EQ(std::stod(FormatValue(0.1 + 0.2)), 0.1 + 0.2);
}

TEST(ExpositionTest, LabelValuesAndHelpAreEscaped) {
  EXPECT_EQ(EscapeLabelValue(R"(a\b"c)"
                             "\n"
                             "d"),
            R"(a\\b\"c\nd)");
  // Help escapes backslashes and newlines but leaves quotes alone, unlike label values.
  EXPECT_EQ(EscapeHelp(R"(say "x" \ then)"
                       "\n"
                       "more"),
            R"(say "x" \\ then\nmore)");
  TextWriter out;
  out.Family("m", "Line one.\nLine two.", "gauge");
  out.Sample("m", {{"path", "/a\"b"}, {"code", "x\\y"}}, uint64_t{7});
  // Without labels the sample has no braces: "m 0.5".
  out.Sample("m", {}, 0.5);
  EXPECT_EQ(out.Take(),
            "# HELP m Line one.\\nLine two.\n# TYPE m gauge\n"
            "m{path=\"/a\\\"b\",code=\"x\\\\y\"} 7\nm 0.5\n");
}

}  // namespace
}  // namespace morvalen::admin

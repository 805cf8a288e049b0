// Broken and hostile input: every case ends in an error value or a clean load, never in a crash, a
// hang or unbounded recursion. Meant to run under AddressSanitizer as well.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commons/config/config.h"
#include "commons/config/files.h"
#include "commons/config/tests/test_support.h"
#include "commons/config/toml_reader.h"

namespace robust_sample {

using morvalen::commons::config::Field;
using morvalen::commons::config::FieldList;

// Recursive through references and lists, so only the input bounds its depth.
struct Chain {
  std::unique_ptr<Chain> Next;
  std::vector<Chain> Kids;
  std::string Name;
};
struct Grid {
  std::vector<std::vector<std::string>> Rows;
};

// Takes an empty tag instead of a Chain, so the call needs no object; argument-dependent lookup
// finds it through the tag's template argument, which is why it must stay in the same namespace as
// Chain.
FieldList Describe(std::type_identity<Chain>) {
  return {Field("Next", &Chain::Next), Field("Kids", &Chain::Kids), Field("Name", &Chain::Name)};
}
FieldList Describe(std::type_identity<Grid>) { return {Field("Rows", &Grid::Rows)}; }

}  // namespace robust_sample

namespace morvalen::commons::config {
namespace {

using robust_sample::Chain;
using robust_sample::Grid;
using testing::ScopedEnv;
using testing::TempDir;

// Sized to lie far beyond accepted nesting while the texts built from it stay below the file size
// limit: the longest, the TOML inline tables, takes 7 + 800000 + 2 + 100000 = 900009 bytes against
// 1048576. Raising it much could get a case refused for its size instead of its depth.
constexpr int kDeep = 100000;

std::string Repeat(const std::string& part, int times) {
  std::string out;
  out.reserve(part.size() * times);
  for (int i = 0; i < times; ++i) out += part;
  return out;
}

// Googletest builds a fresh fixture for each test, so environment changes and files don't leak
// between tests. env_ is declared first: matching variables are cleared before loader_ is
// constructed and restored only after loader_ and dir_ are gone.
class RobustnessTest : public ::testing::Test {
 protected:
  // Writes the content under the given name and loads that one file. A repeated name overwrites
  // the earlier file, so table cases can share "c.json"; the ending is part of what a case tests.
  Error LoadFile(const std::string& name, const std::string& content, Chain& chain) {
    return loader_.Load(chain, {dir_.Write(name, content)});
  }

  ScopedEnv env_;
  TempDir dir_;
  Configurator loader_{Config{"development", ""}};
};

TEST_F(RobustnessTest, MalformedFiles) {
  struct Case {
    std::string name;
    std::string content;
    bool ok;
  };
  // An empty file is an error as JSON but a clean load as YAML, as TOML or without an ending. The
  // string with the embedded NUL passes its length, 14, because construction from a bare literal
  // would stop at the NUL and test a shorter text.
  const std::vector<Case> cases = {
      {"c.json", "", false},
      {"c.json", "   \n", false},
      {"c.json", "{", false},
      {"c.json", "[1,]", false},
      {"c.json", R"({"Name": })", false},
      {"c.json", R"({"Name":"x"} trailing)", false},
      {"c.json", std::string("{\"Name\":\"a\0b\"}", 14), false},
      {"c.json", R"({"Name":"\ud800"})", false},
      {"c.json", R"({"Name":1e400})", false},
      {"c.yaml", "", true},
      {"c.yaml", "name: [", false},
      {"c.yaml", "name: 'open", false},
      {"c.yaml", "- a\nb: c", false},
      {"c.yaml", "kids: *undefined", false},
      {"c.toml", "", true},
      {"c.toml", "Name =", false},
      {"c.toml", "[Next", false},
      {"c.toml", "Name = 'a'\nName = 'b'", false},
      {"c.toml", "Name = \"\\q\"", false},
      {"c", "{", false},
      {"c", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + ": " + c.content);
    // A new Chain for each case, so values from a load that succeeded or failed halfway can't
    // carry over into the next.
    Chain chain;
    Error err = LoadFile(c.name, c.content, chain);
    EXPECT_EQ(err.ok(), c.ok) << err.Text();
  }
}

TEST_F(RobustnessTest, DeepNestingIsRefused) {
  struct Case {
    const char* name;
    std::string file;
    std::string content;
  };
  // Some cases follow the fields of Chain, through Next or Kids, and others are bare arrays that
  // match no field. The dotted key and the header reach their depth without any nested brackets:
  // 100001 dots make 100002 key segments.
  const std::vector<Case> cases = {
      {"JSON arrays", "c.json", Repeat("[", kDeep) + Repeat("]", kDeep)},
      {"JSON objects", "c.json", Repeat(R"({"Next":)", kDeep) + "{}" + Repeat("}", kDeep)},
      {"JSON unterminated", "c.json", Repeat(R"({"Kids":[)", kDeep)},
      {"YAML flow", "c.yaml", Repeat("[", kDeep) + Repeat("]", kDeep)},
      {"YAML flow mappings", "c.yaml", Repeat("{next: ", kDeep) + "{}" + Repeat("}", kDeep)},
      {"YAML blocks", "c.yaml",
       [] {
         std::string text;
         for (int i = 0; i < 2000; ++i) text += std::string(i, ' ') + "next:\n";
         return text;
       }()},
      {"TOML arrays", "c.toml", "Kids = " + Repeat("[", kDeep) + Repeat("]", kDeep)},
      {"TOML dotted key", "c.toml", "Next" + Repeat(".Next", kDeep) + ".Name = 'x'"},
      {"TOML header", "c.toml", "[Next" + Repeat(".Next", kDeep) + "]\nName = 'x'"},
      {"TOML inline tables", "c.toml",
       "Next = " + Repeat("{Next = ", kDeep) + "{}" + Repeat("}", kDeep)},
      {"no ending, JSON", "c", Repeat("[", kDeep) + Repeat("]", kDeep)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Chain chain;
    Error err = LoadFile(c.file, c.content, chain);
    EXPECT_FALSE(err.ok());
  }
}

TEST_F(RobustnessTest, DeepEnvironmentValueIsRefused) {
  // Exercises the environment route: the variable is named after the prefix and the field, and its
  // value is parsed as a document of its own, so it needs a depth limit just as files do.
  env_.Set("Configurator_Kids", Repeat("[", kDeep) + Repeat("]", kDeep));
  Chain chain;
  EXPECT_FALSE(loader_.Load(chain, {}).ok());
}

TEST_F(RobustnessTest, NestingWithinTheLimitLoads) {
  constexpr int kLevels = 300;
  // Each text describes the same 300 links. JSON and YAML wrap an innermost record 300 times; the
  // TOML key has one leading Next plus 299 more, then Name, so it counts 301 segments and the
  // depth limit can't drop below that without failing here.
  for (const auto& [file, content] : std::vector<std::pair<std::string, std::string>>{
           {"c.json", Repeat(R"({"Next":)", kLevels) + R"({"Name":"end"})" + Repeat("}", kLevels)},
           {"c.yaml", Repeat("{next: ", kLevels) + "{name: end}" + Repeat("}", kLevels)},
           {"c.toml", "Next" + Repeat(".Next", kLevels - 1) + ".Name = 'end'"},
       }) {
    SCOPED_TRACE(file);
    Chain chain;
    Error err = LoadFile(file, content, chain);
    ASSERT_TRUE(err.ok()) << err.Text();
    const Chain* link = &chain;
    int depth = 0;
    // The second condition ends the walk at 301 links, so a chain that is too long shows up as a
    // wrong depth in the check below.
    while (link->Next && depth <= kLevels) {
      link = link->Next.get();
      ++depth;
    }
    EXPECT_EQ(depth, kLevels);
    EXPECT_EQ(link->Name, "end");
  }
}

TEST_F(RobustnessTest, AliasesCannotExpandWithoutBound) {
  // One row holds 999 + 1 items and is referenced 999 + 1 times, so about 7 KB of text stands for
  // 1000 * 1000 = 1000000 values. Neither the size limit nor the depth limit would catch this; the
  // expected error comes from counting values.
  const std::string row = "row: &r [" + Repeat("x, ", 999) + "x]\n";
  const std::string rows = "rows: [" + Repeat("*r, ", 999) + "*r]\n";
  Grid grid;
  Error err = loader_.Load(grid, {dir_.Write("g.yaml", row + rows)});
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.Text().find("too many values"), std::string::npos) << err.Text();

  // Here the alias lies inside the very list its anchor names, so following it would never reach
  // an end.
  Chain chain;
  EXPECT_FALSE(LoadFile("cycle.yaml", "kids: &a [{kids: *a}]", chain).ok());
}

TEST_F(RobustnessTest, HugeFilesAreRefused) {
  Chain chain;
  const std::string padded = R"({"Name":"x"})";
  // Pads the 12-byte object with spaces, which JSON allows after a value, to exactly the limit.
  // The limit is inclusive: this size loads, and the one byte added afterwards is refused.
  std::string big = padded + std::string(kMaxConfigFileSize - padded.size(), ' ');
  ASSERT_TRUE(LoadFile("max.json", big, chain).ok());
  EXPECT_EQ(chain.Name, "x");
  big += ' ';
  Error err = LoadFile("over.json", big, chain);
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.Text().find("larger than 1048576 bytes"), std::string::npos) << err.Text();
}

TEST_F(RobustnessTest, InvalidUtf8IsAnErrorWithoutRawBytes) {
  struct Case {
    std::string file;
    std::string content;
  };
  // 0xff can't occur in UTF-8 at all, c0 af is an overlong form of '/', and ed a0 80 encodes a
  // surrogate; a check of lead bytes and lengths alone would miss the last.
  const std::vector<Case> cases = {
      {"c.json", "{\"Name\":\"\xff\"}"}, {"c.json", "{\"Name\":\"\xc0\xaf\"}"},
      {"c.yaml", "name: \xff"},          {"c.yaml", "name: \xed\xa0\x80"},
      {"c.toml", "Name = \"\xff\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    Chain chain;
    Error err = LoadFile(c.file, c.content, chain);
    ASSERT_FALSE(err.ok());
    // The cast matters where char is signed: a raw 0xff would compare as -1 and pass as less than
    // 0x80.
    for (char ch : err.Text()) EXPECT_LT(static_cast<unsigned char>(ch), 0x80) << err.Text();
  }
  env_.Set("Configurator_Name", "\xfe");
  Chain chain;
  Error err = loader_.Load(chain, {});
  EXPECT_EQ(err.Text(), "yaml: Configurator_Name: invalid UTF-8 at byte 0");
}

// The YAML library never finishes loading a text with a ',' where a document's top node would
// begin or has just ended; the reader refuses those and still loads their harmless neighbours.
TEST_F(RobustnessTest, StrayCommasAtDocumentLevelAreRefusedNotLoadedForever) {
  struct Case {
    std::string text;
    std::string error;  // empty: loads
  };
  // Positions count from 1, so the comma in "[a] ," is at column 5. In "a," the comma belongs to a
  // plain scalar and is harmless, which keeps the refusal from covering every comma.
  const std::vector<Case> cases = {
      {",", "line 1, column 1: did not find expected node content"},
      {", x", "line 1, column 1: did not find expected node content"},
      {"- a\n,", "line 2, column 1: did not find expected node content"},
      {"[a] ,", "line 1, column 5: did not find expected node content"},
      {"--- ,", "line 1, column 5: did not find expected node content"},
      {"\"x\" ,", "line 1, column 5: did not find expected node content"},
      {"a,", ""},
      {"a\n---\nb", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    env_.Set("Configurator_Name", c.text);
    Chain chain;
    Error err = loader_.Load(chain, {});
    if (c.error.empty()) {
      EXPECT_TRUE(err.ok()) << err.Text();
    } else {
      EXPECT_EQ(err.Text(), "yaml: Configurator_Name: " + c.error);
    }
  }
  // The variable still holds the last case's text, so it is replaced before the same check is made
  // through a file, where the comma opens the second document.
  env_.Set("Configurator_Name", "");
  Chain chain;
  Error err = LoadFile("c.yaml", "name: x\n--- ,", chain);
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.Text().find("did not find expected node content"), std::string::npos) << err.Text();
}

TEST(TomlNestingBound, CountsKeySegmentsAndBrackets) {
  // For "x = {a.b = {c = 1}}" the outer brace opens depth 1, the key a.b brings 1 + 2 = 3, the
  // inner brace opens at 3 and c makes 4. Dots inside strings and comments add nothing.
  const std::vector<std::pair<std::string, size_t>> cases = {
      {"a = 1", 1},
      {"a.b.c = 1", 3},
      {"[a.b]\nc.d = 1", 4},
      {"[[a]]\nb = 1", 3},
      {"x = [[1], [2]]", 2},
      {"x = {a.b = {c = 1}}", 4},
      {"s = 'a.b.c.d'\nt = \"\"\"x.y.z\"\"\"", 1},
      {"# a.b.c.d.e", 0},
  };
  for (const auto& [text, bound] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(TomlNestingBound(text), bound);
  }
}

}  // namespace
}  // namespace morvalen::commons::config

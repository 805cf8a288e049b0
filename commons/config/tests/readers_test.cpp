// The three readers' rules, case by case: scalars per kind, record keys, null, references and
// lists. Each reader is driven directly on a slot, without files.
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commons/config/fields.h"
#include "commons/config/json_reader.h"
#include "commons/config/toml_reader.h"
#include "commons/config/yaml_reader.h"

namespace sample {

using morvalen::commons::config::EmbeddedBase;
using morvalen::commons::config::Field;
using morvalen::commons::config::FieldList;

// Serves as nested record, as target of a reference and as list element. With two fields, a text
// that sets just Count shows by Name whether the old object was kept or replaced.
struct Inner {
  std::string Name;
  int32_t Count = 0;
};
// JSON and TOML see these fields as the record's own, while YAML expects them in a mapping under
// the key "base".
struct Base {
  std::string Host;
  uint16_t Port = 0;
};
struct Extra {
  std::string Color;
};
// Text and TEXT differ in letter case alone. That makes them the test for readers that ignore
// case, where one key could mean either field.
struct Record : Base {
  std::string Text;
  std::string TEXT;
  bool Flag = false;
  double Ratio = 0;
  Inner Nested;
  Extra More;
  std::unique_ptr<Inner> Ref;
  std::shared_ptr<int32_t> Shared;
  std::optional<std::string> Opt;
  std::vector<std::string> Words;
  std::vector<Inner> Items;
  std::string Keyed;
  std::string Skipped;
};

// One value under the key "V": TOML has no top-level scalars.
template <class T>
struct Box {
  // The braces value-initialize the member, so a number starts at zero even though T has no
  // initializer of its own.
  T V{};
};

FieldList Describe(std::type_identity<Inner>) {
  return {Field("Name", &Inner::Name), Field("Count", &Inner::Count)};
}
FieldList Describe(std::type_identity<Base>) {
  return {Field("Host", &Base::Host), Field("Port", &Base::Port)};
}
FieldList Describe(std::type_identity<Extra>) { return {Field("Color", &Extra::Color)}; }
// The order decides which field gets a key that matches two of them regardless of case: Text
// stands before TEXT. In YAML both names would become "text", so TEXT has a key of its own there.
// Keyed has a different key per format, which shows that each reader uses its own entry.
FieldList Describe(std::type_identity<Record>) {
  return {EmbeddedBase<Record, Base>("Base"),
          Field("Text", &Record::Text),
          Field("TEXT", &Record::TEXT, {{"yaml", "upper_text"}}),
          Field("Flag", &Record::Flag),
          Field("Ratio", &Record::Ratio),
          Field("Nested", &Record::Nested),
          Field("More", &Record::More, {{"yaml", ",inline"}}),
          Field("Ref", &Record::Ref),
          Field("Shared", &Record::Shared),
          Field("Opt", &Record::Opt),
          Field("Words", &Record::Words),
          Field("Items", &Record::Items),
          Field("Keyed", &Record::Keyed,
                {{"json", "keyed_json,omitempty"}, {"yaml", "keyed_yaml"}, {"toml", "keyed_toml"}}),
          Field("Skipped", &Record::Skipped, {{"json", "-"}, {"yaml", "-"}, {"toml", "-"}})};
}
// One template describes a Box of any type, so a test can choose a new value type without adding a
// description.
template <class T>
FieldList Describe(std::type_identity<Box<T>>) {
  return {Field("V", &Box<T>::V)};
}

}  // namespace sample

namespace morvalen::commons::config {
namespace {

using sample::Box;
using sample::Inner;
using sample::Record;

enum class Reader { kJson, kYaml, kToml };

// Gives the three readers one signature so that the tables can be shared. "test" is passed as the
// name of the source, and ReaderErrors looks for it in the messages.
Error DecodeWith(Reader reader, std::string_view text, Slot slot) {
  switch (reader) {
    case Reader::kJson:
      return DecodeJson(text, slot, "test");
    case Reader::kYaml:
      return DecodeYaml(text, slot, "test");
    case Reader::kToml:
      return DecodeToml(text, slot, "test");
  }
  // Not reached for the three enumerators; it gives the function a result for any other value of
  // the enum.
  return Error::New("no reader");
}

// A scalar case: the text, and the value it gives or nothing for an error. Every decode starts
// from `kStart`, so a case that leaves the value alone shows it.
template <class T>
struct ScalarCase {
  std::string text;
  std::optional<T> want;
};

// Runs a table against one reader. For an error case just the failure is checked, and what the
// value holds afterwards is left open.
template <class T>
void ExpectScalars(Reader reader, const T& start, const std::vector<ScalarCase<T>>& cases) {
  for (const ScalarCase<T>& c : cases) {
    SCOPED_TRACE("input: " + c.text);
    // A new copy per case, so that neither a decoded value nor a half-finished one reaches the
    // next input.
    T value = start;
    Error err = DecodeWith(reader, c.text, SlotOf(value));
    // Tests whether a result is expected at all, not the result itself: an expected false or 0 is
    // present and goes on to the comparison.
    if (!c.want) {
      EXPECT_FALSE(err.ok()) << "decoded without error";
      continue;
    }
    // A failed ASSERT returns from this helper, so the remaining cases of the table are not run.
    ASSERT_TRUE(err.ok()) << err.Text();
    // NaN is not equal to itself, so EXPECT_EQ would fail on a correct result. The constexpr
    // condition keeps std::isnan from being compiled for texts and integers.
    if constexpr (std::is_floating_point_v<T>) {
      if (std::isnan(*c.want)) {
        EXPECT_TRUE(std::isnan(value));
        continue;
      }
    }
    EXPECT_EQ(value, *c.want);
  }
}

// The limits of int64_t, shared by the YAML and JSON tables. The inputs just outside them, such as
// 9223372036854775808, must give errors and not wrap around.
constexpr int64_t kMin64 = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax64 = std::numeric_limits<int64_t>::max();

// The words are accepted in three spellings: lower case, capitalized and upper case; a mixed one
// such as TrUe is refused. Quotes turn a word into text, so 'yes' is no truth value. The start
// value is true so that "~" visibly sets false.
TEST(YamlScalars, TruthWordsOnly) {
  std::vector<ScalarCase<bool>> cases;
  for (const char* word :
       {"y", "Y", "yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"}) {
    cases.push_back({word, true});
  }
  for (const char* word :
       {"n", "N", "no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"}) {
    cases.push_back({word, false});
  }
  for (const char* bad : {"1", "0", "TrUe", "t", "yES", "'yes'", "\"true\"", "[true]", "{a: b}"}) {
    cases.push_back({bad, std::nullopt});
  }
  cases.push_back({"~", false});  // a null word sets the zero value
  ExpectScalars(Reader::kYaml, true, cases);
}

// A leading 0 means octal, so 010 is 8, while 08 has no octal reading and is taken as a decimal
// number. Fractions are cut toward zero: 1.9 gives 1 and -1.9 gives -1. A null word sets 0, but a
// document with nothing except a comment leaves the 7.
TEST(YamlScalars, SignedIntegers) {
  ExpectScalars<int64_t>(Reader::kYaml, 7,
                         {
                             {"10", 10},
                             {"+10", 10},
                             {"-10", -10},
                             {"0x1F", 31},
                             {"0x1f", 31},
                             {"-0x10", -16},
                             {"010", 8},
                             {"-010", -8},
                             {"0b101", 5},
                             {"-0b11", -3},
                             {"1_000", 1000},
                             {"0x_ff", 255},
                             {"08", 8},  // not octal, so read as the number 8.0
                             {"1.9", 1},
                             {"-1.9", -1},
                             {"1e3", 1000},
                             {".5", 0},
                             {"9223372036854775807", kMax64},
                             {"-9223372036854775808", kMin64},
                             {"9223372036854775808", std::nullopt},
                             {"1e19", std::nullopt},
                             {"'10'", std::nullopt},
                             {"\"10\"", std::nullopt},
                             {"!!str 10", std::nullopt},
                             {"ten", std::nullopt},
                             {"0o17", std::nullopt},
                             {"0X1F", std::nullopt},
                             {"_10", std::nullopt},
                             {"true", std::nullopt},
                             {".inf", std::nullopt},
                             {".nan", std::nullopt},
                             {"[1]", std::nullopt},
                             {"~", 0},
                             {"null", 0},
                             {"Null", 0},
                             {"NULL", 0},
                             {"# nothing but a comment", 7},
                         });
}

// The fraction is dropped before the range is checked, so 255.9 fits as 255 and -0.5 as 0, while
// 256.0 and -1.5 do not. The octal pair marks the same border: 0377 is 3*64 + 7*8 + 7 = 255, and
// 0400 is 256.
TEST(YamlScalars, UnsignedEightBit) {
  ExpectScalars<uint8_t>(Reader::kYaml, 7,
                         {
                             {"255", 255},
                             {"256", std::nullopt},
                             {"300", std::nullopt},
                             {"-1", std::nullopt},
                             {"-0", 0},
                             {"0xff", 255},
                             {"0x100", std::nullopt},
                             {"0377", 255},
                             {"0400", std::nullopt},
                             {"0b11111111", 255},
                             {"1.5", 1},
                             {"255.9", 255},
                             {"256.0", std::nullopt},
                             {"-0.5", 0},
                             {"-1.5", std::nullopt},
                             {"word", std::nullopt},
                         });
}

// An unquoted number or truth word goes into a text as it is spelled. Null words empty the text,
// but the quoted 'null' is kept as four letters. The space decides between a:b, which is one
// scalar, and "a: b", which is a mapping and an error here.
TEST(YamlScalars, Texts) {
  ExpectScalars<std::string>(Reader::kYaml, "start",
                             {
                                 {"8080", "8080"},
                                 {"yes", "yes"},
                                 {"true", "true"},
                                 {"'quoted'", "quoted"},
                                 {"\"a b\"", "a b"},
                                 {"'null'", "null"},
                                 {"a:b", "a:b"},
                                 {"~", ""},
                                 {"null", ""},
                                 {"[a]", std::nullopt},
                                 {"{a: 1}", std::nullopt},
                                 {"a: b", std::nullopt},
                                 {"- a", std::nullopt},
                             });
}

// Hexadecimal, underscores and the special words work for doubles as well. A quoted number is text
// and is refused, as it is for integers. The NaN case is the one that needs the helper's separate
// comparison.
TEST(YamlScalars, Doubles) {
  const double inf = std::numeric_limits<double>::infinity();
  ExpectScalars<double>(Reader::kYaml, 7,
                        {
                            {"1.5", 1.5},
                            {"1e3", 1000},
                            {"-0x10", -16},
                            {".inf", inf},
                            {"-.Inf", -inf},
                            {".NaN", std::numeric_limits<double>::quiet_NaN()},
                            {"1_000.5", 1000.5},
                            {"abc", std::nullopt},
                            {"'1.5'", std::nullopt},
                        });
}

// JSON is stricter than YAML here: 1.0 and 1e2 are refused although their values are whole. null
// leaves the 7 in place. Empty input is an error, and so is anything after the value, as in "5 6".
TEST(JsonScalars, IntegersAreWholeAndInRange) {
  ExpectScalars<uint8_t>(Reader::kJson, 7,
                         {
                             {"0", 0},
                             {"255", 255},
                             {"256", std::nullopt},
                             {"-1", std::nullopt},
                             {"-0", std::nullopt},
                             {"1.0", std::nullopt},
                             {"1e2", std::nullopt},
                             {"\"5\"", std::nullopt},
                             {"true", std::nullopt},
                             {"[]", std::nullopt},
                             {"null", 7},
                             {"", std::nullopt},
                             {"5 6", std::nullopt},
                         });
  // A signed type accepts -0 as 0, which the unsigned one above refuses because of its minus sign.
  // The last two whole numbers lie one step beyond either end of the range.
  ExpectScalars<int64_t>(Reader::kJson, 7,
                         {
                             {"-0", 0},
                             {"-9223372036854775808", kMin64},
                             {"9223372036854775807", kMax64},
                             {"9223372036854775808", std::nullopt},
                             {"-9223372036854775809", std::nullopt},
                             {"1.5", std::nullopt},
                         });
  ExpectScalars<int8_t>(Reader::kJson, 7, {{"-128", -128}, {"-129", std::nullopt}, {"127", 127}});
}

// A double also takes a number written without a fraction, but a text takes no number. null keeps
// "start", where the YAML table expects the empty text.
TEST(JsonScalars, OtherKinds) {
  ExpectScalars<double>(Reader::kJson, 7,
                        {{"1.5", 1.5}, {"1e2", 100}, {"5", 5}, {"-0", 0}, {"\"1\"", std::nullopt}});
  ExpectScalars<std::string>(
      Reader::kJson, "start",
      {{"\"x\"", "x"}, {"5", std::nullopt}, {"null", "start"}, {"{}", std::nullopt}});
  ExpectScalars<bool>(Reader::kJson, false,
                      {{"true", true}, {"\"true\"", std::nullopt}, {"1", std::nullopt}});
}

// An integer is accepted for a double, but 1.0 is not accepted for an integer. The lower-case v
// shows that key matching ignores case. A date does not become text, nor a quoted word a truth
// value.
TEST(TomlScalars, IntegersFloatsAndTypes) {
  // Turns any decoding error into an empty optional, so results and failures can be compared in
  // the same form. The largest uint16_t is 65535, and 65536 must fail.
  const auto run = [](const std::string& text) -> std::optional<uint16_t> {
    Box<uint16_t> box;
    if (!DecodeToml(text, SlotOf(box), "").ok()) return std::nullopt;
    return box.V;
  };
  EXPECT_EQ(run("V = 65535"), 65535);
  EXPECT_EQ(run("v = 0x10"), 16);
  EXPECT_EQ(run("V = 65536"), std::nullopt);
  EXPECT_EQ(run("V = -1"), std::nullopt);
  EXPECT_EQ(run("V = 1.0"), std::nullopt);
  EXPECT_EQ(run("V = '1'"), std::nullopt);

  Box<double> ratio;
  ASSERT_TRUE(DecodeToml("V = 2", SlotOf(ratio), "").ok());
  EXPECT_EQ(ratio.V, 2);
  Box<std::string> text;
  EXPECT_FALSE(DecodeToml("V = 1979-05-27", SlotOf(text), "").ok());
  Box<bool> flag;
  EXPECT_FALSE(DecodeToml("V = 'true'", SlotOf(flag), "").ok());
}

// The check receives the record after decoding and compares just the fields its case is about.
struct RecordCase {
  const char* name;
  std::string text;
  std::function<void(const Record&)> check;
};

// Every record case starts from the same filled record, so that what a case leaves alone shows.
Record Start() {
  Record r;
  r.Text = "keep";
  // The name "ref" marks this object: if it is still there after a text that sets just Count, the
  // reader decoded into the existing target and did not make a new one.
  r.Ref = std::make_unique<Inner>(Inner{"ref", 1});
  r.Words = {"w"};
  // Three named elements, so that both a shorter list and an element that kept its old name can be
  // recognized.
  r.Items = {{"a", 1}, {"b", 2}, {"c", 3}};
  return r;
}

// A decoding error ends the whole table, because ASSERT leaves this function; the check would
// otherwise look at a partly filled record.
void ExpectRecords(Reader reader, const std::vector<RecordCase>& cases) {
  for (const RecordCase& c : cases) {
    SCOPED_TRACE(c.name);
    Record record = Start();
    Error err = DecodeWith(reader, c.text, SlotOf(record));
    ASSERT_TRUE(err.ok()) << err.Text();
    c.check(record);
  }
}

// JSON merges into what is there: keys not given, and null for plain values, change nothing, while
// null for a reference or a list clears it. An exact key is preferred, and otherwise letter case
// is ignored.
TEST(JsonRecords, KeysNullReferencesAndLists) {
  ExpectRecords(
      Reader::kJson,
      {
          {"exact keys", R"({"Text":"a","Flag":true,"Ratio":1.5})",
           [](const Record& r) {
             EXPECT_EQ(r.Text, "a");
             EXPECT_TRUE(r.Flag);
             EXPECT_EQ(r.Ratio, 1.5);
           }},
          {"letter case: first field in declaration order", R"({"text":"a"})",
           [](const Record& r) {
             // The key "text" is spelled like neither field, so both match when case is ignored
             // and the one declared first takes the value.
             EXPECT_EQ(r.Text, "a");
             EXPECT_EQ(r.TEXT, "");
           }},
          {"an exact key beats an earlier folded match", R"({"TEXT":"b"})",
           [](const Record& r) {
             EXPECT_EQ(r.TEXT, "b");
             EXPECT_EQ(r.Text, "keep");
           }},
          {"long s and Kelvin sign fold onto s and k",
           "{\"Ho\xC5\xBFt\":\"h\",\"\xE2\x84\xAA"
           "eyed_json\":\"k\"}",
           [](const Record& r) {
             // The second key's literal is split because a hexadecimal escape takes in as many hex
             // digits as follow. Without the break, the "e" after it would be read as part of the
             // escape.
             EXPECT_EQ(r.Host, "h");
             EXPECT_EQ(r.Keyed, "k");
           }},
          {"embedded fields are the record's own", R"({"Host":"h","Port":8,"Base":{"Host":"x"}})",
           [](const Record& r) {
             // "Base" is not a key in JSON, so the object under it is ignored. If it were decoded,
             // Host would end as "x", because it comes later in the text.
             EXPECT_EQ(r.Host, "h");
             EXPECT_EQ(r.Port, 8);
           }},
          {"unknown keys ignored at every level", R"({"Nope":1,"Nested":{"Nope":[1],"Count":4}})",
           [](const Record& r) { EXPECT_EQ(r.Nested.Count, 4); }},
          {"null leaves a value, drops a reference and a list",
           R"({"Text":null,"Ref":null,"Words":null,"Nested":null})",
           [](const Record& r) {
             EXPECT_EQ(r.Text, "keep");
             EXPECT_EQ(r.Ref, nullptr);
             EXPECT_TRUE(r.Words.empty());
           }},
          {"references are made present", R"({"Ref":{"Count":9},"Shared":5,"Opt":"o"})",
           [](const Record& r) {
             ASSERT_NE(r.Ref, nullptr);
             EXPECT_EQ(r.Ref->Name, "ref");  // decoded into the existing target
             EXPECT_EQ(r.Ref->Count, 9);
             ASSERT_NE(r.Shared, nullptr);
             EXPECT_EQ(*r.Shared, 5);
             EXPECT_EQ(r.Opt, "o");
           }},
          {"list elements decoded in place, list cut to the array",
           R"({"Items":[{"Count":9}],"Words":[]})",
           [](const Record& r) {
             // The array has one element, so the second and third are dropped. The first is
             // decoded over the old one and keeps the name "a", which the text does not mention.
             ASSERT_EQ(r.Items.size(), 1u);
             EXPECT_EQ(r.Items[0].Name, "a");
             EXPECT_EQ(r.Items[0].Count, 9);
             EXPECT_TRUE(r.Words.empty());
           }},
          {"explicit key replaces the name", R"({"Keyed":"x","Skipped":"s"})",
           [](const Record& r) {
             // The key is the part before the comma, keyed_json, and it replaces the field's name
             // instead of adding to it. A key of "-" takes the field out of decoding.
             EXPECT_EQ(r.Keyed, "");
             EXPECT_EQ(r.Skipped, "");
           }},
          {"a repeated key: the last one wins", R"({"Text":"a","text":"b"})",
           [](const Record& r) { EXPECT_EQ(r.Text, "b"); }},
      });
}

// YAML differs from JSON in three ways that these cases fix: keys are the lower-case names and
// must match exactly, null words set the zero value, and lists are built anew.
TEST(YamlRecords, KeysNullReferencesAndLists) {
  ExpectRecords(Reader::kYaml,
                {
                    {"lower-case names", "text: a\nflag: yes\nratio: 1.5\nupper_text: u",
                     [](const Record& r) {
                       EXPECT_EQ(r.Text, "a");
                       EXPECT_TRUE(r.Flag);
                       EXPECT_EQ(r.Ratio, 1.5);
                       EXPECT_EQ(r.TEXT, "u");
                     }},
                    {"keys are exact", "Text: a\nTEXT: b",
                     [](const Record& r) {
                       // Neither "Text" nor "TEXT" is a key here; the keys are "text" and
                       // "upper_text". Both are ignored without an error, and the start value
                       // remains.
                       EXPECT_EQ(r.Text, "keep");
                       EXPECT_EQ(r.TEXT, "");
                     }},
                    {"embedded record under its type name", "base: {host: h}\nhost: x",
                     [](const Record& r) { EXPECT_EQ(r.Host, "h"); }},
                    {"inline record merged", "color: red\nmore: {color: blue}",
                     [](const Record& r) { EXPECT_EQ(r.More.Color, "red"); }},
                    {"null words set zero", "text: ~\nref: null\nwords: Null",
                     [](const Record& r) {
                       EXPECT_EQ(r.Text, "");
                       EXPECT_EQ(r.Ref, nullptr);
                       EXPECT_TRUE(r.Words.empty());
                     }},
                    {"lists are replaced", "items: [{count: 9}]",
                     [](const Record& r) {
                       ASSERT_EQ(r.Items.size(), 1u);
                       // The name is blank and not "a": the element was made new, unlike in the
                       // JSON case with the same input.
                       EXPECT_EQ(r.Items[0].Name, "");
                       EXPECT_EQ(r.Items[0].Count, 9);
                     }},
                    {"mapping merged into a present reference", "ref: {count: 4}\nshared: 3",
                     [](const Record& r) {
                       ASSERT_NE(r.Ref, nullptr);
                       // Unlike a list, a reference that is already present is decoded into, so
                       // the name given by Start survives next to the new count.
                       EXPECT_EQ(r.Ref->Name, "ref");
                       EXPECT_EQ(r.Ref->Count, 4);
                       EXPECT_EQ(*r.Shared, 3);
                     }},
                    {"explicit and skipped keys", "keyed_yaml: k\nskipped: s",
                     [](const Record& r) {
                       EXPECT_EQ(r.Keyed, "k");
                       EXPECT_EQ(r.Skipped, "");
                     }},
                    {"a null document zeroes the record", "~",
                     [](const Record& r) {
                       // A null word for the whole document resets fields it could not have named,
                       // while in the signed-integer table a document without content changes
                       // nothing.
                       EXPECT_EQ(r.Text, "");
                       EXPECT_EQ(r.Ref, nullptr);
                       EXPECT_TRUE(r.Items.empty());
                     }},
                });
}

// Like JSON, TOML ignores letter case and treats the embedded fields as the record's own. The
// whole number for ratio shows again that an integer may fill a double.
TEST(TomlRecords, KeysTablesAndArrays) {
  ExpectRecords(Reader::kToml,
                {
                    {"keys in any letter case, embedded fields as own",
                     "text = 'a'\nFLAG = true\nHost = 'h'\nratio = 2\nkeyed_toml = 'k'",
                     [](const Record& r) {
                       EXPECT_EQ(r.Text, "a");
                       EXPECT_TRUE(r.Flag);
                       EXPECT_EQ(r.Host, "h");
                       EXPECT_EQ(r.Ratio, 2);
                       EXPECT_EQ(r.Keyed, "k");
                     }},
                    {"tables and arrays of tables",
                     "[Nested]\nName = 'n'\n[[Items]]\nName = 'x'\n[[Items]]\nCount = 2",
                     [](const Record& r) {
                       EXPECT_EQ(r.Nested.Name, "n");
                       // Start supplies three elements and the text has two [[Items]] tables, so
                       // the list must follow the text's length.
                       ASSERT_EQ(r.Items.size(), 2u);
                       EXPECT_EQ(r.Items[0].Name, "x");
                       EXPECT_EQ(r.Items[1].Count, 2);
                     }},
                });
}

// A message has to lead to the field: it gives the path, such as base.port or Items[1].Count with
// the index counted from 0, and the type that was expected. 70000 is too large for the uint16_t
// Port, whose limit is 65535.
TEST(ReaderErrors, WrongTypesNameTheField) {
  struct Case {
    Reader reader;
    std::string text;
    std::string needle;  // part of the error text
  };
  const std::vector<Case> cases = {
      {Reader::kJson, R"({"Flag":"true"})", "Flag of type bool"},
      {Reader::kJson, R"({"Nested":[]})", "Nested of type record"},
      {Reader::kJson, R"({"Words":"a"})", "Words of type list of text"},
      {Reader::kJson, R"({"Items":[{"Count":1},{"Count":1.5}]})", "Items[1].Count"},
      {Reader::kJson, R"({"Port":70000})", "number 70000"},
      {Reader::kYaml, "text: {a: 1}", "a mapping into text"},
      {Reader::kYaml, "nested: abc", "\"abc\" into nested of type record"},
      {Reader::kYaml, "items: {a: 1}", "into items of type list"},
      {Reader::kYaml, "base: {port: 70000}", "base.port of type uint16: out of range"},
      {Reader::kToml, "Port = 70000", "out of range"},
      {Reader::kToml, "Nested = 1", "integer into Nested of type record"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Starts from a blank record and not from Start, since just the error is examined.
    Record record;
    Error err = DecodeWith(c.reader, c.text, SlotOf(record));
    ASSERT_FALSE(err.ok());
    EXPECT_NE(err.Text().find(c.needle), std::string::npos) << err.Text();
    // The source name passed by DecodeWith must appear as well, so that with several files a
    // message tells which one was wrong.
    EXPECT_NE(err.Text().find("test: "), std::string::npos) << err.Text();
  }
}

}  // namespace
}  // namespace morvalen::commons::config

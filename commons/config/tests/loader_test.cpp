// The loader's own rules: which files are decoded in which order, the messages, the reader chosen
// by a file's ending, and the tag pass (environment names, precedence, defaults, required fields,
// descent into records, references and lists).
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commons/config/config.h"
#include "commons/config/tests/test_support.h"

namespace loader_sample {

using morvalen::commons::config::Embedded;
using morvalen::commons::config::EmbeddedBase;
using morvalen::commons::config::Field;
using morvalen::commons::config::FieldList;

// Neither field has entries in its description, so a value found here after a load came from a
// file or a variable. Level is an 8-bit number, so texts above 255 cannot be decoded into it.
struct Leaf {
  std::string Value;
  uint8_t Level = 0;
};
struct Holder {
  Leaf Section;
  std::string Top;
};
struct Texts {
  std::string A;
  std::string B;
};
// One field for each mix of entries. The default of BadDefault cannot be decoded into a number, so
// a test that wants the load to succeed has to give that field a value other than zero, and Needed
// a text that is not blank.
struct Tagged {
  uint8_t WithDefault = 0;
  std::string Needed;
  std::string Both;
  uint8_t BadDefault = 0;
};
struct Plain {
  std::string Token;
};
// Covers both forms of embedding: Plain is a real base class, while Hidden is a plain member that
// its description presents as embedded under the name of its type.
struct Embedding : Plain {
  Leaf Hidden;
};
struct Needy {
  std::string Must;
};
// Absent points to a record with a required field, so a pass that wrongly went into a null
// reference would show up as a failed load.
struct Refs {
  std::unique_ptr<Needy> Absent;
  std::unique_ptr<Leaf> Present;
  std::vector<Leaf> Items;
  std::vector<std::unique_ptr<Leaf>> Pointers;
};
// A record that refers to its own type. Its default creates the next link, whose own Next is null
// again.
struct Chain {
  std::unique_ptr<Chain> Next;
};
struct WithEnv {
  std::string Addr;
};
struct EnvHolder {
  WithEnv Inner;
};
// Second has no default and stands between two fields that have one, so the values of First and
// Third show how far the pass came.
struct Ordered {
  uint8_t First = 0;
  uint8_t Second = 0;
  uint8_t Third = 0;
};

// The overloads stand in the namespace of the records because std::type_identity<Leaf> makes that
// namespace an associated one, which lets an unqualified call find them by argument-dependent
// lookup.
FieldList Describe(std::type_identity<Leaf>) {
  return {Field("Value", &Leaf::Value), Field("Level", &Leaf::Level)};
}
FieldList Describe(std::type_identity<Holder>) {
  return {Field("Section", &Holder::Section), Field("Top", &Holder::Top)};
}
FieldList Describe(std::type_identity<Texts>) {
  return {Field("A", &Texts::A), Field("B", &Texts::B)};
}
// Defaults are texts that are decoded like YAML values, hence "60" for a number. Both has the two
// entries together to show that a default satisfies the required check.
FieldList Describe(std::type_identity<Tagged>) {
  return {Field("WithDefault", &Tagged::WithDefault, {{"default", "60"}}),
          Field("Needed", &Tagged::Needed, {{"required", "true"}}),
          Field("Both", &Tagged::Both, {{"required", "true"}, {"default", "dflt"}}),
          Field("BadDefault", &Tagged::BadDefault, {{"default", "many"}})};
}
FieldList Describe(std::type_identity<Plain>) { return {Field("Token", &Plain::Token)}; }
// The "anonymous" entry drops "Plain" from the variable names, giving Configurator_Token. The
// second field has no such entry and adds its described name, giving Configurator_Leaf_Value; the
// member name Hidden plays no part.
FieldList Describe(std::type_identity<Embedding>) {
  return {EmbeddedBase<Embedding, Plain>("Plain", {{"anonymous", "true"}}),
          Embedded("Leaf", &Embedding::Hidden)};
}
FieldList Describe(std::type_identity<Needy>) {
  return {Field("Must", &Needy::Must, {{"required", "true"}})};
}
FieldList Describe(std::type_identity<Refs>) {
  return {Field("Absent", &Refs::Absent), Field("Present", &Refs::Present),
          Field("Items", &Refs::Items), Field("Pointers", &Refs::Pointers)};
}
// The text "{}" is an empty mapping: decoding it into a null reference creates a record without
// setting anything in it.
FieldList Describe(std::type_identity<Chain>) {
  return {Field("Next", &Chain::Next, {{"default", "{}"}})};
}
FieldList Describe(std::type_identity<WithEnv>) {
  return {Field("Addr", &WithEnv::Addr, {{"env", "MORVALEN_TEST_EXACT_ADDR"}})};
}
FieldList Describe(std::type_identity<EnvHolder>) { return {Field("Inner", &EnvHolder::Inner)}; }
FieldList Describe(std::type_identity<Ordered>) {
  return {Field("First", &Ordered::First, {{"default", "1"}}), Field("Second", &Ordered::Second),
          Field("Third", &Ordered::Third, {{"default", "3"}})};
}

}  // namespace loader_sample

namespace morvalen::commons::config {
namespace {

using namespace loader_sample;  // NOLINT(google-build-using-namespace)
using testing::CapturedStdout;
using testing::ScopedEnv;
using testing::TempDir;

class LoaderTest : public ::testing::Test {
 protected:
  ScopedEnv env_;
  TempDir dir_;
  // The environment name is fixed, so neither CONFIGURATOR_ENV nor the program's path can change
  // the companions these tests expect. The empty prefix means CONFIGURATOR_ENV_PREFIX if that is
  // set, else "Configurator".
  Configurator development_{Config{"development", ""}};
};

// The example counts only when both the file and its companion are missing. A companion on its own
// is enough to find the configuration: no message is printed then, and an example beside it is
// left out.
TEST_F(LoaderTest, FilesFoundCompanionsAndExamples) {
  struct Case {
    const char* name;
    std::vector<std::string> files;  // created as files
    std::vector<std::string> want;   // decoding order
    std::string message;             // "@" stands for the directory
  };
  const std::vector<Case> cases = {
      {"only config.json", {"config.json"}, {"config.json"}, ""},
      {"config.json and companion",
       {"config.json", "config.development.json", "config.example.json"},
       {"config.json", "config.development.json"},
       ""},
      {"only the companion",
       {"config.development.json", "config.example.json"},
       {"config.development.json"},
       ""},
      {"only the example",
       {"config.example.json"},
       {"config.example.json"},
       "Failed to find configuration @/config.json, using example file @/config.example.json\n"},
      {"nothing", {}, {}, "Failed to find configuration @/config.json\n"},
      {"a companion for another environment",
       {"config.production.json"},
       {},
       "Failed to find configuration @/config.json\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh directory for each case; a config.json left over from the first would hide the
    // missing file in "only the companion".
    TempDir dir;
    for (const std::string& file : c.files) dir.Write(file, "{}");
    Result<std::vector<std::string>> got = Error();
    const std::string out =
        CapturedStdout([&] { got = development_.getConfigurationFiles({dir / "config.json"}); });
    ASSERT_TRUE(got.ok()) << got.error().Text();
    std::vector<std::string> want;
    for (const std::string& file : c.want) want.push_back(dir / file);
    EXPECT_EQ(*got, want);
    std::string message = c.message;
    // The example message holds two "@", so the replacing goes on until no more are found.
    for (size_t at = message.find('@'); at != std::string::npos; at = message.find('@', at + 1)) {
      message.replace(at, 1, dir.path());
    }
    EXPECT_EQ(out, message);
  }
}

// Something other than a regular file under a name the loader looks at is an error that names
// it, and the load stops there: a gateway must not start on other settings than its operator gave.
TEST_F(LoaderTest, WhatIsThereButIsNoRegularFileFailsTheLoad) {
  // Each of the three names the loader tries (the file, its companion, its example) gets an entry
  // of the wrong kind, with the names tried before it either sound or missing.
  struct Case {
    const char* name;
    std::vector<std::string> files;  // created as files
    std::string odd;                 // created as a directory, or a named pipe with `fifo`
    bool fifo = false;
    std::string error;  // "@" stands for the directory
  };
  const std::vector<Case> cases = {
      {"config.json a directory",
       {},
       "config.json",
       false,
       "@/config.json is a directory, not a regular file"},
      {"config.json a named pipe",
       {},
       "config.json",
       true,
       "@/config.json is a named pipe, not a regular file"},
      {"the companion a directory",
       {"config.json"},
       "config.development.json",
       false,
       "@/config.development.json is a directory, not a regular file"},
      {"the example a directory",
       {},
       "config.example.json",
       false,
       "@/config.example.json is a directory, not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // The sound files carry a value, so that a decode before the failure would be seen in texts.A.
    for (const std::string& file : c.files) dir.Write(file, R"({"A":"file"})");
    if (c.fifo) {
      // A plain blocking open of a pipe without a writer waits for one, so the kind of the file
      // has to be found out before it is opened, or the load would hang here.
      ASSERT_EQ(::mkfifo((dir / c.odd).c_str(), 0600), 0);
    } else {
      dir.Mkdir(c.odd);
    }
    std::string error = c.error;
    // The expected texts all begin with "@", so replacing the first character is enough.
    error.replace(0, 1, dir.path());
    Texts texts;
    Error err;
    const std::string out =
        CapturedStdout([&] { err = development_.Load(texts, {dir / "config.json"}); });
    EXPECT_EQ(err.Text(), error);
    // An entry of the wrong kind does not count as missing: there is no "Failed to find" message
    // and no move on to the example.
    EXPECT_EQ(out, "");
    // In the companion case config.json itself is sound, yet A stays blank: the names are looked
    // up before the first file is decoded.
    EXPECT_EQ(texts.A, "") << "nothing is decoded once a name fails";
  }
  // The companion's own look-up says the same.
  dir_.Mkdir("config.development.json");
  EXPECT_EQ(development_.getConfigurationFileWithENVPrefix(dir_ / "config.json", "development")
                .error()
                .Text(),
            (dir_ / "config.development.json") + " is a directory, not a regular file");
}

// Relative names must come back unchanged, neither made absolute nor stripped of "./". The
// messages also show the order of the look-up: the last given file is reported first.
TEST_F(LoaderTest, MessagesPrintTheNamesAsGiven) {
  const std::string cwd = std::filesystem::current_path();
  ASSERT_EQ(::chdir(dir_.path().c_str()), 0);
  dir_.Write("app.example.yml", "");
  const std::string out = CapturedStdout([&] {
    development_.getConfigurationFiles({"./missing", "app.yml"});
  });
  // The working directory belongs to the whole process, so it is put back before the output is
  // checked and before later tests run.
  ASSERT_EQ(::chdir(cwd.c_str()), 0);
  EXPECT_EQ(out,
            "Failed to find configuration app.yml, using example file app.example.yml\n"
            "Failed to find configuration ./missing\n");
}

TEST_F(LoaderTest, NoFilesGivenRunsOnlyTheTagPass) {
  Tagged record;
  // Without these two values the pass would fail: Needed is required, and a zero BadDefault would
  // have its undecodable default applied.
  record.Needed = "set";
  record.BadDefault = 1;
  Error err;
  const std::string out = CapturedStdout([&] { err = development_.Load(record, {}); });
  EXPECT_TRUE(err.ok()) << err.Text();
  EXPECT_EQ(out, "");
  EXPECT_EQ(record.WithDefault, 60);
}

// The environment name goes in front of the last dot of the file name, or at the end if there is
// none. Dots in directory names do not count, so "dir.d/config" gets its suffix at the end, while
// the leading dot of ".hidden" does count and gives ".development.hidden".
TEST_F(LoaderTest, CompanionNames) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"config.json", "config.development.json"},   {"config", "config.development"},
      {"dir.d/config", "dir.d/config.development"}, {"a.b.toml", "a.b.development.toml"},
      {".hidden", ".development.hidden"},           {"config.JSON", "config.development.JSON"},
  };
  dir_.Mkdir("dir.d");
  for (const auto& [file, companion] : cases) {
    SCOPED_TRACE(file);
    // Asked before the companion is written, to show that a missing one is an error value. The
    // companion names in the table all differ, so the cases can share one directory.
    EXPECT_FALSE(development_.getConfigurationFileWithENVPrefix(dir_ / file, "development").ok());
    dir_.Write(companion, "");
    Result<std::string> found =
        development_.getConfigurationFileWithENVPrefix(dir_ / file, "development");
    ASSERT_TRUE(found.ok());
    EXPECT_EQ(*found, dir_ / companion);
  }
}

// The order is the setting, then a CONFIGURATOR_ENV that is not empty, then "test" if the program
// lies in a directory named _test, else "development". The path /tmp/x_test/gateway gives
// "development", since a directory whose name merely ends in _test does not count.
TEST_F(LoaderTest, EnvironmentName) {
  struct Case {
    std::string setting;
    std::optional<std::string> variable;
    std::string program;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", std::nullopt, "/usr/bin/gateway", "development"},
      {"", "production", "/usr/bin/gateway", "production"},
      {"staging", "production", "/tmp/_test/gateway", "staging"},
      {"", std::nullopt, "/tmp/build/_test/gateway", "test"},
      {"", "", "/tmp/_test/gateway", "test"},
      {"", std::nullopt, "/tmp/x_test/gateway", "development"},
      {"", std::nullopt, "", "development"},
  };
  // The program's path is kept for the whole process, so it is saved here and put back after the
  // cases.
  const std::string program = GetProgramPath();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    // An unset variable and an empty one are separate cases in the table, though both must lead on
    // to the program's path.
    if (c.variable) {
      env_.Set("CONFIGURATOR_ENV", *c.variable);
    } else {
      env_.Unset("CONFIGURATOR_ENV");
    }
    SetProgramPath(c.program);
    EXPECT_EQ(Configurator(Config{c.setting, ""}).GetEnvironment(), c.want);
  }
  SetProgramPath(program);
}

TEST_F(LoaderTest, CompanionFollowsTheEnvironment) {
  dir_.Write("config.json", R"({"A":"main"})");
  dir_.Write("config.production.json", R"({"A":"production"})");
  dir_.Write("config.test.json", R"({"A":"test"})");
  const std::string program = GetProgramPath();

  env_.Set("CONFIGURATOR_ENV", "production");
  Texts texts;
  // The free Load is used rather than development_, since the environment name has to be worked
  // out from the process here. The second call below gives another result, so the name is not kept
  // from the first.
  ASSERT_TRUE(Load(texts, {dir_ / "config.json"}).ok());
  EXPECT_EQ(texts.A, "production");

  env_.Unset("CONFIGURATOR_ENV");
  SetProgramPath("/srv/_test/gateway");
  Texts in_test;
  ASSERT_TRUE(Load(in_test, {dir_ / "config.json"}).ok());
  EXPECT_EQ(in_test.A, "test");
  SetProgramPath(program);
}

// Files are decoded from the last given to the first, each followed at once by its companion, and
// a later decode overwrites an earlier one. A goes "two", "two companion", "one"; B goes "two",
// "one companion".
TEST_F(LoaderTest, FirstGivenFileHasTheLastWord) {
  dir_.Write("one.json", R"({"A":"one"})");
  dir_.Write("one.development.json", R"({"B":"one companion"})");
  dir_.Write("two.json", R"({"A":"two","B":"two"})");
  dir_.Write("two.development.json", R"({"A":"two companion"})");
  const std::vector<std::string> files = {dir_ / "one.json", dir_ / "two.json"};
  EXPECT_EQ(*development_.getConfigurationFiles(files),
            (std::vector<std::string>{dir_ / "two.json", dir_ / "two.development.json",
                                      dir_ / "one.json", dir_ / "one.development.json"}));
  Texts texts;
  ASSERT_TRUE(development_.Load(texts, files).ok());
  EXPECT_EQ(texts.A, "one");
  EXPECT_EQ(texts.B, "one companion");
}

// The endings .json, .yaml, .yml and .toml bind a file to one reader, and that reader's error is
// final. With another ending or none, the content decides, and if no reader accepts it the error
// is one general text. Endings are compared with letter case, so "c.JSON" may hold YAML.
TEST_F(LoaderTest, ReaderFollowsTheEnding) {
  struct Case {
    std::string name;
    std::string content;
    std::optional<std::string> want;  // A, or nothing for an error
    std::string error;                // part of the error text
  };
  const std::vector<Case> cases = {
      {"c.json", R"({"A":"json"})", "json", ""},
      {"c.yaml", "a: yaml", "yaml", ""},
      {"c.yml", "a: yml", "yml", ""},
      {"c.toml", "A = 'toml'", "toml", ""},
      {"c.json", "a: yaml", std::nullopt, "json: "},
      {"c.toml", R"({"A":"json"})", std::nullopt, "toml: "},
      {"c.yaml", "a: [", std::nullopt, "yaml: "},
      {"c", "A = 'toml'", "toml", ""},
      {"c", R"({"A":"json"})", "json", ""},
      {"c", "a: yaml", "yaml", ""},
      {"c.JSON", "a: capital", "capital", ""},
      {"c.conf", "a: [", std::nullopt, "failed to decode config"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + ": " + c.content);
    const std::string file = dir_.Write(c.name, c.content);
    Texts texts;
    Error err = development_.processFile(SlotOf(texts), file);
    if (c.want) {
      ASSERT_TRUE(err.ok()) << err.Text();
      EXPECT_EQ(texts.A, *c.want);
    } else {
      ASSERT_FALSE(err.ok());
      // The general text is compared whole. For a single reader only the start is checked (rfind
      // from position 0 is a "starts with" test), since the rest is that reader's own wording.
      if (c.error == "failed to decode config") {
        EXPECT_EQ(err.Text(), c.error);
      } else {
        EXPECT_EQ(err.Text().rfind(c.error, 0), 0u) << err.Text();
      }
    }
  }
}

TEST_F(LoaderTest, AFileErrorStopsTheLoad) {
  dir_.Write("one.json", R"({"A":"one"})");
  // Given last and therefore decoded first; the text breaks off after the colon.
  dir_.Write("two.json", R"({"A":)");
  // Would fill B if the tag pass ran in spite of the error.
  env_.Set("Configurator_B", "from env");
  Texts texts;
  Error err = development_.Load(texts, {dir_ / "one.json", dir_ / "two.json"});
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(texts.A, "");  // the later-decoded first file was never read
  EXPECT_EQ(texts.B, "");  // and the tag pass did not run
}

TEST_F(LoaderTest, AFoundFileThatCannotBeReadIsAnError) {
  // /proc/self/mem is a regular file that fails to read at offset 0, even for root.
  Texts texts;
  Error err = development_.Load(texts, {"/proc/self/mem"});
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.Text().rfind("read /proc/self/mem: ", 0), 0u) << err.Text();
}

TEST_F(LoaderTest, AFileWithoutReadPermissionIsAnError) {
  const std::string file = dir_.Write("config.json", "{}");
  // The check may run as another user below, who must be able to pass through the directory;
  // otherwise the look-up of the file would fail instead of the opening.
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(file.c_str(), 0), 0);
  // Shared by both branches, so an ordinary user and the child process check the same error text.
  const auto refused = [&] {
    Texts texts;
    return development_.Load(texts, {file}).Text() == "open " + file + ": Permission denied";
  };
  // An ordinary user can check in this process. For root, the child gives up its rights for good
  // with setuid, which this process could not undo. It exits with 0 for the expected refusal, 1
  // for another result and 2 if the change of user failed.
  if (::geteuid() != 0) {
    EXPECT_TRUE(refused());
    return;
  }
  // Permissions do not stop root: check as an unprivileged user, in a child process.
  EXPECT_EXIT(
      {
        if (::setuid(65534) != 0) std::_Exit(2);
        std::_Exit(refused() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// A variable's name is the prefix and the field names on the path, joined by "_". It is looked up
// as written, then in capitals: Configurator_Section_Value, then CONFIGURATOR_SECTION_VALUE. A
// section's own variable is applied before the pass goes into the section, so with {value: s,
// level: 3} and a level variable of 4, the result is s and 4.
TEST_F(LoaderTest, EnvironmentNamesAndPrecedence) {
  struct Case {
    const char* name;
    std::string prefix_setting;
    std::map<std::string, std::string> vars;
    std::string top;
    std::string value;
    uint8_t level;
  };
  const std::vector<Case> cases = {
      {"first name", "", {{"Configurator_Top", "a"}}, "a", "", 0},
      {"second name", "", {{"CONFIGURATOR_TOP", "b"}}, "b", "", 0},
      {"first name wins", "", {{"Configurator_Top", "a"}, {"CONFIGURATOR_TOP", "b"}}, "a", "", 0},
      {"an empty first name is unset",
       "",
       {{"Configurator_Top", ""}, {"CONFIGURATOR_TOP", "b"}},
       "b",
       "",
       0},
      {"other letter cases are not looked up", "", {{"configurator_top", "c"}}, "", "", 0},
      {"field inside a section", "", {{"Configurator_Section_Value", "v"}}, "", "v", 0},
      {"section as a mapping", "", {{"CONFIGURATOR_SECTION", "{value: s, level: 3}"}}, "", "s", 3},
      {"field variable beats section variable",
       "",
       {{"Configurator_Section", "{value: s, level: 3}"}, {"CONFIGURATOR_SECTION_LEVEL", "4"}},
       "",
       "s",
       4},
      {"prefix from the settings",
       "App",
       {{"App_Top", "a"}, {"Configurator_Top", "x"}},
       "a",
       "",
       0},
      {"prefix upper-cased in the second name", "App", {{"APP_SECTION_VALUE", "v"}}, "", "v", 0},
      {"prefix from CONFIGURATOR_ENV_PREFIX",
       "",
       {{"CONFIGURATOR_ENV_PREFIX", "Svc"}, {"Svc_Top", "a"}},
       "a",
       "",
       0},
      {"settings beat CONFIGURATOR_ENV_PREFIX",
       "App",
       {{"CONFIGURATOR_ENV_PREFIX", "Svc"}, {"Svc_Top", "s"}, {"App_Top", "a"}},
       "a",
       "",
       0},
      {"no prefix with -",
       "",
       {{"CONFIGURATOR_ENV_PREFIX", "-"}, {"Top", "a"}, {"SECTION_VALUE", "v"}},
       "a",
       "v",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Variables must not outlast their case: Configurator_Top=a from the first would win over
    // CONFIGURATOR_TOP=b in the second.
    ScopedEnv scope;
    for (const auto& [name, value] : c.vars) scope.Set(name, value);
    Holder holder;
    Error err = Configurator(Config{"development", c.prefix_setting}).Load(holder, {});
    ASSERT_TRUE(err.ok()) << err.Text();
    EXPECT_EQ(holder.Top, c.top);
    EXPECT_EQ(holder.Section.Value, c.value);
    EXPECT_EQ(holder.Section.Level, c.level);
  }
}

TEST_F(LoaderTest, EnvironmentBeatsTheFiles) {
  // Only one of these three values has a variable; the other two must come through the tag pass
  // untouched, including Level beside the changed Value.
  dir_.Write("c.json", R"({"Top":"file","Section":{"Value":"file","Level":1}})");
  env_.Set("Configurator_Section_Value", "env");
  Holder holder;
  ASSERT_TRUE(development_.Load(holder, {dir_ / "c.json"}).ok());
  EXPECT_EQ(holder.Top, "file");
  EXPECT_EQ(holder.Section.Value, "env");
  EXPECT_EQ(holder.Section.Level, 1);
}

TEST_F(LoaderTest, EnvEntryIsTheOnlyName) {
  // Both names that the path would normally give are set, to show that an "env" entry replaces
  // them instead of adding a third.
  env_.Set("Configurator_Inner_Addr", "prefixed");
  env_.Set("CONFIGURATOR_INNER_ADDR", "upper");
  // Cleared in case the shell that runs the tests has it set.
  env_.Unset("MORVALEN_TEST_EXACT_ADDR");
  EnvHolder unset;
  ASSERT_TRUE(development_.Load(unset, {}).ok());
  EXPECT_EQ(unset.Inner.Addr, "");

  env_.Set("MORVALEN_TEST_EXACT_ADDR", "exact");
  // Switching the prefix off must not matter either, as the entry's name is used as it stands.
  env_.Set("CONFIGURATOR_ENV_PREFIX", "-");
  EnvHolder set;
  ASSERT_TRUE(development_.Load(set, {}).ok());
  EXPECT_EQ(set.Inner.Addr, "exact");
}

// For each field the variable comes first, then the default if the field is still zero, then the
// required check. The pass cannot tell a zero that was given from one never set, so WithDefault=0
// ends as 60.
TEST_F(LoaderTest, DefaultsAndRequired) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> vars;
    std::string error;  // empty for success
    uint8_t with_default;
    std::string both;
  };
  // WithDefault is described first, so it already holds 60 in the two failing cases, where the
  // pass stops at a later field.
  const std::vector<Case> cases = {
      {"defaults fill zero fields",
       {{"Configurator_Needed", "n"}, {"Configurator_BadDefault", "1"}},
       "",
       60,
       "dflt"},
      {"a value other than zero stays",
       {{"Configurator_Needed", "n"},
        {"Configurator_BadDefault", "1"},
        {"Configurator_WithDefault", "5"},
        {"Configurator_Both", "b"}},
       "",
       5,
       "b"},
      {"0 from the environment becomes the default",
       {{"Configurator_Needed", "n"},
        {"Configurator_BadDefault", "1"},
        {"Configurator_WithDefault", "0"}},
       "",
       60,
       "dflt"},
      {"a null word becomes the default",
       {{"Configurator_Needed", "n"},
        {"Configurator_BadDefault", "1"},
        {"Configurator_WithDefault", "~"}},
       "",
       60,
       "dflt"},
      {"required and blank",
       {{"Configurator_BadDefault", "1"}},
       "Needed is required, but blank",
       60,
       ""},
      {"a bad default fails only a zero field",
       {{"Configurator_Needed", "n"}},
       "yaml: default of BadDefault: cannot decode \"many\" into uint8",
       60,
       "dflt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv scope;
    for (const auto& [name, value] : c.vars) scope.Set(name, value);
    Tagged tagged;
    Error err = development_.Load(tagged, {});
    if (c.error.empty()) {
      ASSERT_TRUE(err.ok()) << err.Text();
      // Compared only after success; the values for Both in the failing cases are not looked at.
      EXPECT_EQ(tagged.Both, c.both);
    } else {
      EXPECT_EQ(err.Text(), c.error);
    }
    EXPECT_EQ(tagged.WithDefault, c.with_default);
  }
}

// 300 does not fit into 8 bits. First was handled before the error and keeps its default 1, while
// Third stays 0 instead of getting 3: a failed pass leaves the record partly filled.
TEST_F(LoaderTest, AYamlErrorStopsThePassAtItsField) {
  env_.Set("Configurator_Second", "300");
  Ordered ordered;
  Error err = development_.Load(ordered, {});
  EXPECT_EQ(err.Text(),
            "yaml: Configurator_Second: cannot decode \"300\" into uint8: out of range");
  EXPECT_EQ(ordered.First, 1);
  EXPECT_EQ(ordered.Third, 0);
}

// Each embedded record gets one variable under the right name and one under a tempting wrong name,
// so a mix-up shows in the value itself.
TEST_F(LoaderTest, EmbeddedNamesWithAndWithoutAnonymous) {
  env_.Set("Configurator_Token", "anonymous");
  env_.Set("Configurator_Plain_Token", "not looked up");
  env_.Set("Configurator_Leaf_Value", "named");
  env_.Set("Configurator_Hidden_Value", "not looked up");
  Embedding record;
  ASSERT_TRUE(development_.Load(record, {}).ok());
  EXPECT_EQ(record.Token, "anonymous");
  EXPECT_EQ(record.Hidden.Value, "named");
}

TEST_F(LoaderTest, ReferencesAndListsGetThePass) {
  // Creates the reference, three list items and a list of pointers with a null in front, as the
  // tag pass only goes into what is there.
  dir_.Write("c.json", R"({"Present":{},"Items":[{},{},{}],"Pointers":[null,{}]})");
  env_.Set("Configurator_Present_Value", "p");
  // A list item's index, counted from 0, takes the place of a field name. A null pointer is
  // skipped but keeps its index, so the record behind it is reached as POINTERS_1.
  env_.Set("Configurator_Items_2_Value", "third");
  env_.Set("CONFIGURATOR_POINTERS_1_LEVEL", "9");
  Refs refs;
  ASSERT_TRUE(development_.Load(refs, {dir_ / "c.json"}).ok());  // Absent's Must is not checked
  EXPECT_EQ(refs.Absent, nullptr);
  ASSERT_NE(refs.Present, nullptr);
  EXPECT_EQ(refs.Present->Value, "p");
  ASSERT_EQ(refs.Items.size(), 3u);
  EXPECT_EQ(refs.Items[2].Value, "third");
  EXPECT_EQ(refs.Items[0].Value, "");
  ASSERT_EQ(refs.Pointers.size(), 2u);
  EXPECT_EQ(refs.Pointers[0], nullptr);
  EXPECT_EQ(refs.Pointers[1]->Level, 9);

  // A variable for the reference itself creates the record. The pass then goes into it, and the
  // required Must is found filled.
  env_.Set("Configurator_Absent", "{must: given}");
  Refs from_env;
  ASSERT_TRUE(development_.Load(from_env, {}).ok());
  ASSERT_NE(from_env.Absent, nullptr);
  EXPECT_EQ(from_env.Absent->Must, "given");

  // The empty mapping also creates the record, and now its blank Must is an error, unlike in the
  // first load, where the reference stayed null.
  env_.Set("Configurator_Absent", "{}");
  Refs blank;
  EXPECT_EQ(development_.Load(blank, {}).Text(), "Must is required, but blank");
}

// A pointer, owning or raw, is followed to its record, but a null one is refused with the same
// error as a number.
TEST_F(LoaderTest, OnlyRecordsAreLoaded) {
  int number = 0;
  EXPECT_EQ(development_.Load(number, {}).Text(), "invalid config, should be struct");
  std::unique_ptr<Leaf> absent;
  EXPECT_EQ(development_.Load(absent, {}).Text(), "invalid config, should be struct");
  Leaf* null = nullptr;
  EXPECT_EQ(development_.Load(null, {}).Text(), "invalid config, should be struct");
  auto present = std::make_unique<Leaf>();
  env_.Set("Configurator_Value", "v");
  ASSERT_TRUE(development_.Load(present, {}).ok());
  EXPECT_EQ(present->Value, "v");
  Leaf leaf;
  ASSERT_TRUE(development_.Load(&leaf, {}).ok());
  EXPECT_EQ(leaf.Value, "v");
}

// Each link's zero Next gets the default "{}", which creates a further link with a zero Next, so
// only the depth limit ends the descent. The check leaves out the limit's number, so that the
// limit can change without breaking it.
TEST_F(LoaderTest, ASelfCreatingDefaultEndsAtTheDepthLimit) {
  Chain chain;
  Error err = development_.Load(chain, {});
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.Text().find("nested deeper than"), std::string::npos) << err.Text();
}

// The name is left out of the prefix only if the field is embedded and also has the "anonymous"
// entry. Each half alone still adds it: {"P"} becomes {"P", "Plain"} or {"P", "Section"}.
TEST_F(LoaderTest, PrefixesForNestedRecords) {
  const FieldInfo named = Field("Section", &Holder::Section);
  const FieldInfo anonymous = EmbeddedBase<Embedding, Plain>("Plain", {{"anonymous", "true"}});
  const FieldInfo embedded = EmbeddedBase<Embedding, Plain>("Plain");
  const FieldInfo marked_not_embedded = Field("Section", &Holder::Section, {{"anonymous", "true"}});
  const std::vector<std::string> base = {"P"};
  using V = std::vector<std::string>;
  EXPECT_EQ(Configurator::getPrefixForStruct(base, named), (V{"P", "Section"}));
  EXPECT_EQ(Configurator::getPrefixForStruct(base, anonymous), (V{"P"}));
  EXPECT_EQ(Configurator::getPrefixForStruct(base, embedded), (V{"P", "Plain"}));
  EXPECT_EQ(Configurator::getPrefixForStruct(base, marked_not_embedded), (V{"P", "Section"}));
}

// Writes each step it is told of as one line: "file NAME", "env FIELD VARIABLE", "default FIELD".
class StepLog : public LoadObserver {
 public:
  void FileDecoded(const std::string& file) override { lines.push_back("file " + file); }
  void EnvironmentApplied(const FieldInfo& field, Slot value,
                          const std::string& variable) override {
    lines.push_back("env " + field.name + " " + variable);
    // The address is kept to show that the observer is handed the field inside the loaded record
    // and not a copy.
    slots.push_back(value.value);
  }
  void DefaultApplied(const FieldInfo& field, Slot value) override {
    lines.push_back("default " + field.name);
    slots.push_back(value.value);
  }

  std::vector<std::string> lines;
  // Holds entries for variables and defaults but not for files, so its indexes do not run in step
  // with those of lines.
  std::vector<void*> slots;
};

TEST_F(LoaderTest, AnObserverIsToldEachStepThatSetsValuesInLoadOrder) {
  const std::string file = dir_.Write("config.json", R"({"Top":"file"})");
  const std::string companion = dir_.Write("config.development.json", R"({"Section":{"Level":2}})");
  env_.Set("Configurator_Section", "{value: s}");
  env_.Set("CONFIGURATOR_TOP", "env");
  env_.Set("Configurator_Section_Level", "");  // empty: not used, so not told
  Holder holder;
  StepLog log;
  // A copy, so that the fixture's loader does not keep a pointer to an observer local to this
  // test. The log has to live as long as loads are run with it.
  Configurator loader = development_;
  loader.SetObserver(&log);
  ASSERT_TRUE(loader.Load(holder, {file}).ok());
  // Files come first, then fields in the order of their description: Section before Top. The empty
  // level variable leaves no line.
  EXPECT_EQ(log.lines, (std::vector<std::string>{"file " + file, "file " + companion,
                                                 "env Section Configurator_Section",
                                                 "env Top CONFIGURATOR_TOP"}));
  EXPECT_EQ(log.slots, (std::vector<void*>{&holder.Section, &holder.Top}));

  Ordered ordered;
  env_.Set("Configurator_Third", "5");
  StepLog defaults;
  // Replaces the first observer. Second has neither a variable nor a default and so leaves no
  // line; Third has both, and the value 5 keeps its default from being applied.
  loader.SetObserver(&defaults);
  ASSERT_TRUE(loader.Load(ordered, {}).ok());
  EXPECT_EQ(defaults.lines,
            (std::vector<std::string>{"default First", "env Third Configurator_Third"}));
}

// Loads the same file twice, without and with an observer, and compares the error and each field.
TEST_F(LoaderTest, AnObserverChangesNothingOfTheLoad) {
  const std::string file = dir_.Write("tagged.json", R"({"Needed":"n","BadDefault":7})");
  env_.Set("Configurator_WithDefault", "0");
  // In the first round Both has no variable and gets its default; in the second the variable fills
  // it. Both ways have to be the same with an observer.
  for (const char* both : {"", "given"}) {
    SCOPED_TRACE(both);
    if (*both != '\0') env_.Set("Configurator_Both", both);
    Tagged plain;
    Tagged observed;
    StepLog log;
    Configurator loader = development_;
    const Error plain_err = loader.Load(plain, {file});
    loader.SetObserver(&log);
    const Error observed_err = loader.Load(observed, {file});
    EXPECT_EQ(plain_err.Text(), observed_err.Text());
    EXPECT_EQ(observed.WithDefault, plain.WithDefault);
    EXPECT_EQ(observed.Needed, plain.Needed);
    EXPECT_EQ(observed.Both, plain.Both);
    EXPECT_EQ(observed.BadDefault, plain.BadDefault);
    // An environment value of 0 leaves the field zero, so the default follows it.
    EXPECT_EQ(log.lines[1], "env WithDefault Configurator_WithDefault");
    EXPECT_EQ(log.lines[2], "default WithDefault");
  }
}

// First is the first field and its value is no number, so the pass ends before any step succeeds:
// neither the failed variable nor a default, of First or of Third, may be told.
TEST_F(LoaderTest, AFailedStepIsNotTold) {
  env_.Set("Configurator_First", "many");
  Ordered ordered;
  StepLog log;
  Configurator loader = development_;
  loader.SetObserver(&log);
  ASSERT_FALSE(loader.Load(ordered, {}).ok());
  EXPECT_TRUE(log.lines.empty());
}

}  // namespace
}  // namespace morvalen::commons::config

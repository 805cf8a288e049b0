// The installed tree: `cmake --install` into a temporary prefix puts the programs, the sample
// configurations, the documentation and a systemd unit that names that prefix in place, and the
// installed programs work together as the quick start shows.
#include <elf.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "tests/deploy/support/stack.h"

namespace morvalen::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Installs the build into a temporary prefix for each test, then inspects the resulting files or
// runs the installed programs against each other. SetUp does the installing and at() turns a path
// relative to the prefix into a full one. File contents go through readFile, which gives "" for a
// file that cannot be opened, so the tests compare or check what they read. sectionNames looks
// into the ELF programs, and unitValue picks single settings out of the systemd unit.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// True only for a regular file with the owner's execute bit; a missing path makes stat fail and
// gives false. stat follows symbolic links, so a link counts as what it points to.
bool executable(const fs::path& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR);
}

// The section names of a 64-bit ELF file; empty when it is none.
std::vector<std::string> sectionNames(const fs::path& path) {
  const std::string data = readFile(path);
  Elf64_Ehdr header{};
  if (data.size() < sizeof header) return {};
  std::memcpy(&header, data.data(), sizeof header);
  // Besides the magic and the 64-bit class, this checks that the section table ends within the
  // file and that the index of the name table is below the section count, because section() copies
  // without a check of its own.
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
      header.e_shentsize != sizeof(Elf64_Shdr) ||
      header.e_shoff + uint64_t{header.e_shnum} * sizeof(Elf64_Shdr) > data.size() ||
      header.e_shstrndx >= header.e_shnum) {
    return {};
  }
  // Copies the header out instead of casting a pointer, since its place in the string need not be
  // aligned for the struct.
  auto section = [&](size_t i) {
    Elf64_Shdr s{};
    std::memcpy(&s, data.data() + header.e_shoff + i * sizeof s, sizeof s);
    return s;
  };
  const Elf64_Shdr names = section(header.e_shstrndx);
  std::vector<std::string> out;
  for (size_t i = 0; i < header.e_shnum; ++i) {
    // sh_name is an offset into the name table: with the table at 5000 and sh_name 27, the name
    // starts at byte 5027 of the file.
    const uint64_t at = names.sh_offset + section(i).sh_name;
    // One offset past the end discards the whole list, so callers never get part of the names.
    if (at >= data.size()) return {};
    // Reads up to the next NUL; a name at the very end of the file is ended by the string's own
    // terminator.
    out.emplace_back(data.c_str() + at);
  }
  return out;
}

// The value of `key=` on its own line of a unit file, or "".
std::string unitValue(const std::string& unit, const std::string& key) {
  // The newline in front and the "=" behind make this match whole keys only: "ExecStart" does not
  // find "ExecStartPre=". A key on the first line of the text is not found, and of repeated keys
  // the first one counts.
  size_t at = unit.find("\n" + key + "=");
  if (at == std::string::npos) return "";
  // Skips the newline, the key and the "=": for "Restart" that is 9 characters.
  size_t start = at + key.size() + 2;
  return unit.substr(start, unit.find('\n', start) - start);
}

class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ChildProcess::Options o;
    o.path = MORVALEN_CMAKE_COMMAND;
    o.args = {"--install", MORVALEN_BINARY_DIR, "--prefix", prefix_.path()};
    // cmake puts DESTDIR in front of the prefix, so a value inherited from the caller would send
    // the files somewhere else.
    o.unset_env = {"DESTDIR"};
    ChildProcess install(std::move(o));
    std::optional<int> status = install.Wait(120s);
    // An empty optional does not equal 0 either, so an install without an exit status fails here,
    // with its output shown.
    ASSERT_EQ(status, 0) << install.Stdout() << install.Stderr();
  }

  // The argument must not start with "/", because joining an absolute path would drop the prefix.
  fs::path at(const std::string& relative) const { return fs::path(prefix_.path()) / relative; }

  TempDir prefix_;
};

TEST_F(InstallTest, PutsProgramsSamplesDocsAndAUnitForThePrefixInPlace) {
  for (const char* program :
       {"morvalen-gateway", "morvalen-call", "morvalen-config", "morvalen-example-backend"}) {
    EXPECT_TRUE(executable(at("bin") / program)) << program;
  }
  EXPECT_EQ(readFile(at("share/morvalen/config.example.json")),
            ReadSourceFile("examples/config.json"));
  EXPECT_EQ(readFile(at("share/morvalen/config.full.json")),
            ReadSourceFile("examples/config.full.json"));
  for (const char* doc :
       {"README.md", "LICENSE", "configuration.md", "deploy.md", "protocol.md", "security.md"}) {
    EXPECT_TRUE(fs::is_regular_file(at("share/doc/morvalen") / doc)) << doc;
  }

  std::string unit = readFile(at("lib/systemd/system/morvalen-gateway.service"));
  ASSERT_FALSE(unit.empty());
  EXPECT_EQ(unitValue(unit, "ExecStart"), at("bin/morvalen-gateway").string());
  EXPECT_EQ(unitValue(unit, "Documentation"),
            "file://" + at("share/doc/morvalen/deploy.md").string());
  // A path left under /usr/local/ would point outside the temporary prefix.
  EXPECT_EQ(unit.find("/usr/local/"), std::string::npos) << unit;
  // Apart from the paths, the unit is the one in the source tree.
  std::string source = ReadSourceFile("deploy/systemd/morvalen-gateway.service");
  EXPECT_EQ(CountOf(unit, "\n"), CountOf(source, "\n"));
  EXPECT_EQ(unitValue(unit, "WorkingDirectory"), "/etc/morvalen");
  EXPECT_EQ(unitValue(unit, "Restart"), "always");
}

TEST_F(InstallTest, InstalledProgramsAreStripped) {
  for (const char* program :
       {"morvalen-gateway", "morvalen-call", "morvalen-config", "morvalen-example-backend"}) {
    SCOPED_TRACE(program);
    const std::vector<std::string> sections = sectionNames(at("bin") / program);
    // Shows that the section list was really read. An empty list would let the loop below pass
    // without checking anything.
    ASSERT_NE(std::find(sections.begin(), sections.end(), ".text"), sections.end());
    for (const std::string& name : sections) {
      EXPECT_NE(name, ".symtab");
      EXPECT_FALSE(name.starts_with(".debug")) << name;
    }
  }
  // What was built keeps its symbols; only the installed copy loses them.
  const std::vector<std::string> built = sectionNames(MORVALEN_GATEWAY_BIN);
  EXPECT_NE(std::find(built.begin(), built.end(), ".symtab"), built.end());
}

TEST_F(InstallTest, InstalledProgramsAnswerAsTheQuickStartShows) {
  // The backend and the gateway as installed, the gateway in a working directory that holds only
  // the installed sample, as config.example.json; the environment moves the fixed ports.
  int backend_port = FreePort();
  ChildProcess::Options b;
  b.path = at("bin/morvalen-example-backend").string();
  b.args = {"--addr", "127.0.0.1:" + std::to_string(backend_port)};
  b.unset_env = UnsetForChildren();
  ChildProcess backend(std::move(b));
  // The backend must be listening before the gateway starts, so that the call at the end has
  // something to reach.
  ASSERT_TRUE(backend.WaitForStderr("listening", 15s)) << backend.Stderr();

  TempDir work;
  work.Write("config.example.json", readFile(at("share/morvalen/config.example.json")));
  int port = FreePort();
  ChildProcess::Options g;
  g.path = at("bin/morvalen-gateway").string();
  g.cwd = work.path();
  g.unset_env = UnsetForChildren();
  // One name is in capitals and the other in mixed case; both forms must be recognised for the two
  // addresses to change.
  const std::map<std::string, std::string> gateway_env = {
      {"CONFIGURATOR_SERVER_ADDR", "127.0.0.1:" + std::to_string(port)},
      {"Configurator_GRpc_ServerConfig_Addr", "127.0.0.1:" + std::to_string(backend_port)}};
  // A copy, because the configuration check below runs with the same variables.
  g.env = gateway_env;
  ChildProcess gateway(std::move(g));
  ASSERT_TRUE(gateway.WaitForStderr("UseTLS: false", 15s)) << gateway.Stderr();
  // The gateway logs the "UseTLS" line before it starts to listen, so that line alone does not
  // mean that the port accepts connections.
  ASSERT_TRUE(WaitForPort(port, 15s));
  EXPECT_TRUE(gateway.WaitForStdout("\n", 5s));
  // Compares the whole of stdout: apart from this notice nothing may be printed there. The
  // start-up log is awaited on stderr.
  EXPECT_EQ(gateway.Stdout(), "Failed to find configuration " + work.path() +
                                  "/config.json, using example file " + work.path() +
                                  "/config.example.json\n");

  // The installed configuration check sees what the gateway saw.
  ChildProcess::Options k;
  k.path = at("bin/morvalen-config").string();
  k.cwd = work.path();
  k.unset_env = UnsetForChildren();
  k.env = gateway_env;
  ChildProcess check(std::move(k));
  ASSERT_EQ(check.Wait(30s), 0) << check.Stderr();
  EXPECT_NE(
      check.Stdout().find(R"("Addr": {"value":"127.0.0.1:)" + std::to_string(port) +
                          R"(","source":"environment","variable":"CONFIGURATOR_SERVER_ADDR"})"),
      std::string::npos)
      << check.Stdout();
  EXPECT_NE(check.Stdout().find(R"("source":"example")"), std::string::npos) << check.Stdout();

  ChildProcess::Options c;
  c.path = at("bin/morvalen-call").string();
  c.args = {"ws://127.0.0.1:" + std::to_string(port) + "/rpc", "greeter.hello", "world"};
  ChildProcess call(std::move(c));
  ASSERT_EQ(call.Wait(30s), 0) << call.Stderr();
  // The call passes through all three installed programs: morvalen-call sends it over WebSocket,
  // the gateway forwards it and the example backend builds the result text.
  EXPECT_EQ(call.Stdout(),
            "{\"protocol\":\"morvalen-call\",\"result\":\"greeter.hello(world)\",\"id\":1}\n");
}

}  // namespace
}  // namespace morvalen::testing

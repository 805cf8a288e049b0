// morvalen-config as a user runs it: the real binary in a directory of configuration files, with
// environment variables, reporting each setting's value and source, or the loader's error; and the
// gateway, started the same way, agreeing with it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/process.h"

// Declared at global scope on purpose: inside the namespace it would name another variable, not
// the C library's.
extern char** environ;

namespace morvalen::testing {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;  // keeps the order of the report

// The smallest configuration that loads, as both addresses are required. Cases about other
// settings start from it.
constexpr const char* kAddresses = R"({"server":{"Addr":":1"},"gRpc":{"Addr":"b:1"}})";

// Every variable the loader could read from the test's own environment.
std::vector<std::string> LoaderVariables() {
  // Names are returned in the spelling found, since removing a variable needs its exact name; the
  // lower-case copy serves only the comparison.
  std::vector<std::string> names;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    // Cuts "NAME=value" at the first '='; the value may contain more of them.
    std::string name = text.substr(0, text.find('='));
    std::string lower = name;
    // tolower is undefined for negative values other than EOF, so a char goes through unsigned
    // char first.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // rfind with position 0 tests for a prefix. The "server_" names matter too, because the loader
    // can be told to use no prefix, as the last case of the sources test does.
    if (lower.rfind("configurator", 0) == 0 || lower.rfind("server_", 0) == 0) {
      names.push_back(name);
    }
  }
  return names;
}

struct Outcome {
  // Empty when the program did not end in time; 128 + signal when a signal ended it. Comparing
  // with a number therefore fails for a hang or a crash as well.
  std::optional<int> status;
  std::string out;
  std::string err;
};

Outcome RunIn(const std::string& program, const TempDir& dir,
              const std::map<std::string, std::string>& env) {
  ChildProcess::Options o;
  o.path = program;
  o.cwd = dir.path();
  o.env = env;
  // Without this, a variable set in the developer's shell or the build's environment could change
  // a setting that the case expects from a file or a default.
  o.unset_env = LoaderVariables();
  ChildProcess tool(std::move(o));
  Outcome run;
  // Waits before taking the output, as the program may write until it exits. After a time-out the
  // strings hold what has come so far, and the destructor kills the process on return.
  run.status = tool.Wait(30s);
  run.out = tool.Stdout();
  run.err = tool.Stderr();
  return run;
}

// What the report must say of one setting, by its key path ("gRpc.pool.MaxCapacity").
struct Expect {
  std::string path;
  // Compared as JSON, so the type counts as well: false, 0 and "" are different values.
  json value;
  std::string source;
  // Left empty for "default" and "none"; the test then checks that the report names no origin at
  // all.
  std::string from = "";  // the file's name in the directory, or the variable
};

struct Case {
  std::string name;
  std::map<std::string, std::string> files;
  std::map<std::string, std::string> env;
  std::vector<Expect> settings;
  // The environment name the report must give; a case changes it when it sets CONFIGURATOR_ENV.
  std::string environment = "development";
};

// Returns a pointer into `report`, which must outlive it, or nullptr when a key on the way is
// missing or its parent is no object. "gRpc.pool.MaxCapacity" has dots at 4 and 9, so the steps
// are "gRpc", "pool" and "MaxCapacity".
const json* At(const json& report, const std::string& path) {
  const json* at = &report["settings"];
  size_t start = 0;
  while (true) {
    const size_t dot = path.find('.', start);
    // For the last key `dot` is npos; the count is then larger than what is left, and substr stops
    // at the end of the text.
    const std::string key = path.substr(start, dot - start);
    // Looked up first because operator[] on a const object must not be given a missing key.
    if (!at->is_object() || !at->contains(key)) return nullptr;
    at = &(*at)[key];
    if (dot == std::string::npos) return at;
    start = dot + 1;
  }
}

TEST(MorvalenConfigTest, ReportsEachSettingWithItsSource) {
  // The cases fix the order of precedence. A companion beats config.json, a variable beats the
  // files, and a field's variable beats its section's: WriteTimeout is 5, not the section's 4. The
  // Configurator_ spelling beats CONFIGURATOR_, so ShutdownTimeout is 30, not 20. A zero counts as
  // unset where a default exists: PongTimeout 0 becomes 60 with source "default", while
  // MaxCapacity 0 has no default and keeps "file".
  const std::vector<Case> cases = {
      {"from config.json, with defaults and untouched zeros",
       {{"config.json",
         R"({"server":{"Addr":":1"},"gRpc":{"Addr":"b:1","pool":{"MaxCapacity":0}}})"}},
       {},
       {{"server.Addr", ":1", "file", "config.json"},
        {"server.Tls", false, "default"},
        {"websocket.PongTimeout", 60, "default"},
        {"websocket.AllowedOrigins", json::array(), "none"},
        {"gRpc.Addr", "b:1", "file", "config.json"},
        {"gRpc.pool.MaxCapacity", 0, "file", "config.json"},
        {"gRpc.pool.InitialCapacity", 0, "none"},
        {"gRpc.CallTimeout", 0, "default"},
        {"admin.Addr", "", "none"},
        {"admin.ShutdownTimeout", 10, "default"}}},
      {"a zero in the file where there is a default",
       {{"config.json", R"({"server":{"Addr":":1"},"gRpc":{"Addr":"b:1"},
                          "websocket":{"PongTimeout":0}})"}},
       {},
       {{"websocket.PongTimeout", 60, "default"}}},
      {"the companion, even where it repeats the value",
       {{"config.json", R"({"server":{"Addr":":1"},"gRpc":{"Addr":"b:1"}})"},
        {"config.development.json", R"({"server":{"Addr":":1"},"websocket":{"PingTimeout":5}})"}},
       {},
       {{"server.Addr", ":1", "companion", "config.development.json"},
        {"gRpc.Addr", "b:1", "file", "config.json"},
        {"websocket.PingTimeout", 5, "companion", "config.development.json"}}},
      {"the example when config.json is missing",
       {{"config.example.json", kAddresses}},
       {},
       {{"server.Addr", ":1", "example", "config.example.json"}}},
      {"the environment's companion",
       {{"config.json", kAddresses}, {"config.production.json", R"({"admin":{"Addr":":9"}})"}},
       {{"CONFIGURATOR_ENV", "production"}},
       {{"admin.Addr", ":9", "companion", "config.production.json"}},
       "production"},
      {"a field's variable, and the first name before the second",
       {{"config.json", kAddresses}},
       {{"CONFIGURATOR_SERVER_ADDR", ":2"},
        {"CONFIGURATOR_GRPC_CALLTIMEOUT", "7"},
        {"CONFIGURATOR_ADMIN_SHUTDOWNTIMEOUT", "20"},
        {"Configurator_Admin_ShutdownTimeout", "30"}},
       {{"server.Addr", ":2", "environment", "CONFIGURATOR_SERVER_ADDR"},
        {"gRpc.CallTimeout", 7, "environment", "CONFIGURATOR_GRPC_CALLTIMEOUT"},
        {"admin.ShutdownTimeout", 30, "environment", "Configurator_Admin_ShutdownTimeout"}}},
      {"a section's variable, and a field's variable over it",
       {{"config.json", kAddresses}},
       {{"CONFIGURATOR_WEBSOCKET", "{pongtimeout: 30, readtimeout: 0, writetimeout: 4}"},
        {"CONFIGURATOR_WEBSOCKET_WRITETIMEOUT", "5"}},
       {{"websocket.PongTimeout", 30, "environment", "CONFIGURATOR_WEBSOCKET"},
        {"websocket.ReadTimeout", 0, "default"},
        {"websocket.WriteTimeout", 5, "environment", "CONFIGURATOR_WEBSOCKET_WRITETIMEOUT"},
        {"websocket.PingTimeout", 10, "default"}}},
      {"the backend address through its embedded section",
       {{"config.json", R"({"server":{"Addr":":1"}})"}},
       {{"CONFIGURATOR_GRPC_SERVERCONFIG", "{addr: 'sub:1'}"}},
       {{"gRpc.Addr", "sub:1", "environment", "CONFIGURATOR_GRPC_SERVERCONFIG"},
        {"gRpc.Tls", false, "default"}}},
      {"a variable of 0 where there is a default",
       {{"config.json", kAddresses}},
       {{"Configurator_Websocket_PingTimeout", "0"}},
       {{"websocket.PingTimeout", 10, "default"}}},
      {"the overload settings: off by default, else from a file or a section's variable",
       {{"config.json", R"({"server":{"Addr":":1","MaxConnections":5},"gRpc":{"Addr":"b:1"},
                          "websocket":{"MaxInflightBytes":2048}})"}},
       {{"CONFIGURATOR_SERVER", "{maxhandshakerate: 20}"}},
       {{"server.MaxConnections", 5, "file", "config.json"},
        {"server.MaxHandshakeRate", 20, "environment", "CONFIGURATOR_SERVER"},
        {"websocket.MaxInflightBytes", 2048, "file", "config.json"},
        {"websocket.MaxRequestsPerSecond", 0, "default"},
        {"gRpc.MaxConcurrentCalls", 0, "default"},
        {"admin.MaxMemoryMiB", 0, "default"}}},
      {"no prefix",
       {},
       {{"CONFIGURATOR_ENV_PREFIX", "-"}, {"Server_Addr", ":3"}, {"GRPC_SERVERCONFIG_ADDR", "b:3"}},
       {{"server.Addr", ":3", "environment", "Server_Addr"},
        {"gRpc.Addr", "b:3", "environment", "GRPC_SERVERCONFIG_ADDR"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case, so that one case's companion or example file cannot reach the
    // next.
    TempDir dir;
    for (const auto& [name, content] : c.files) dir.Write(name, content);
    const Outcome run = RunIn(MORVALEN_CONFIG_BIN, dir, c.env);
    // Stops the test here, with the tool's own error shown, because there would be no report to
    // parse.
    ASSERT_EQ(run.status, 0) << run.err;
    // With exceptions off, bad JSON gives a discarded value, and the next check can print the raw
    // output.
    const json report = json::parse(run.out, nullptr, false);
    ASSERT_FALSE(report.is_discarded()) << run.out;
    EXPECT_EQ(report["environment"], c.environment);
    for (const Expect& e : c.settings) {
      SCOPED_TRACE(e.path);
      const json* setting = At(report, e.path);
      // Has to be an ASSERT: the lines below dereference the pointer.
      ASSERT_NE(setting, nullptr) << run.out;
      EXPECT_EQ((*setting)["value"], e.value);
      EXPECT_EQ((*setting)["source"], e.source);
      // A variable is reported under "variable"; a file, companion or example under "file", with
      // the directory in front of its name.
      if (e.source == "environment") {
        EXPECT_EQ((*setting)["variable"], e.from);
      } else if (!e.from.empty()) {
        EXPECT_EQ((*setting)["file"], dir.path() + "/" + e.from);
      } else {
        // Only "value" and "source" may be present when the setting has neither a file nor a
        // variable behind it.
        EXPECT_EQ(setting->size(), 2u) << *setting;
      }
    }
  }
}

TEST(MorvalenConfigTest, EverySettingOfTheRecordIsReported) {
  TempDir dir;
  dir.Write("config.json", kAddresses);
  const Outcome run = RunIn(MORVALEN_CONFIG_BIN, dir, {});
  ASSERT_EQ(run.status, 0) << run.err;
  const json report = json::parse(run.out);
  // Only files that were decoded are listed; the absent config.development.json leaves no entry.
  EXPECT_EQ(report["files"], json::array({dir.path() + "/config.json"}));
  std::vector<std::string> sections;
  // Keeps the order of the report, so the comparison below checks the order of the sections as
  // well as their names.
  for (const auto& [name, section] : report["settings"].items()) sections.push_back(name);
  EXPECT_EQ(sections, (std::vector<std::string>{"server", "websocket", "gRpc", "admin", "auth"}));
  // Addr, Tls, MaxConnections, MaxHandshakeRate
  EXPECT_EQ(report["settings"]["server"].size(), 4u);
  // These counts are exact: a setting added to the record or taken from it fails here until the
  // number is changed with it.
  EXPECT_EQ(report["settings"]["websocket"].size(), 11u);
  // Addr, Tls, pool, CallTimeout, MaxConcurrentCalls, ForwardHeaders, ForwardClientAddress
  EXPECT_EQ(report["settings"]["gRpc"].size(), 7u);
  EXPECT_EQ(report["settings"]["admin"].size(), 3u);
  EXPECT_EQ(report["settings"]["auth"].size(), 9u);
  // The pool is a record of its own; it counts once among the seven of gRpc, and its three fields
  // are counted here.
  EXPECT_EQ(report["settings"]["gRpc"]["pool"].size(), 3u);
  // A load that finds config.json writes no notes, not even about the companion that is missing.
  EXPECT_EQ(run.err, "");
}

// A load that must fail. The same list is run through the tool and through the gateway.
struct Failure {
  std::string name;
  std::map<std::string, std::string> files;
  std::map<std::string, std::string> env;
  std::string error;  // the whole standard error ("@" is the directory), or a prefix ending in ": "
  // Lets a case put a directory where the loader expects a file; a name must not stand in `files`
  // too.
  std::vector<std::string> dirs = {};  // directories made in the directory
};

// The addresses from the environment alone, so that only the files can fail a load.
const std::map<std::string, std::string> kAddressVariables = {
    {"Configurator_Server_Addr", "127.0.0.1:1"},
    {"Configurator_GRpc_ServerConfig_Addr", "127.0.0.1:2"}};

// Makes the case's files and directories in `dir`.
void Populate(const Failure& f, const TempDir& dir) {
  // Expects a fresh directory, and must be done before the program starts, since the configuration
  // is read at start-up.
  for (const auto& [name, content] : f.files) dir.Write(name, content);
  for (const std::string& name : f.dirs) std::filesystem::create_directory(dir.path() + "/" + name);
}

// Built on the first call and then shared. The list returned is `headers`, which starts as a copy
// of `failures` and adds a case for each forwarded header name, so a new plain case belongs in
// `failures`.
const std::vector<Failure>& Failures() {
  // An error ending in ": " leaves the wording after the prefix open; all others must match to the
  // last line break. Some inputs sit just past a limit: MaxInflightBytes 4095 is one byte short of
  // MaxMessageSize 4096. Cases that set only `files` and no addresses would fail on the missing
  // address first, which is why the one with a directory as config.json takes them from variables.
  static const std::vector<Failure> failures = {
      {"no file and no variables",
       {},
       {},
       "Failed to find configuration @/config.json\nAddr is required, but blank\n"},
      {"no backend address",
       {{"config.json", R"({"server":{"Addr":":1"}})"}},
       {},
       "Addr is required, but blank\n"},
      {"a file that is no JSON", {{"config.json", R"({"server":)"}}, {}, "json: "},
      {"a value out of range in a file",
       {{"config.json", R"({"server":{"Addr":":1"},"gRpc":{"Addr":"b","CallTimeout":256}})"}},
       {},
       "json: "},
      {"a variable out of range",
       {{"config.json", kAddresses}},
       {{"CONFIGURATOR_ADMIN_SHUTDOWNTIMEOUT", "300"}},
       "yaml: CONFIGURATOR_ADMIN_SHUTDOWNTIMEOUT: "},
      // What a container runtime leaves where a bind-mounted config.json is missing.
      {"config.json a directory",
       {},
       kAddressVariables,
       "@/config.json is a directory, not a regular file\n",
       {"config.json"}},
      {"the companion a directory",
       {{"config.json", kAddresses}},
       {},
       "@/config.development.json is a directory, not a regular file\n",
       {"config.development.json"}},
      {"an in-flight budget that cannot hold the largest message",
       {{"config.json", R"({"server":{"Addr":":1"},"gRpc":{"Addr":"b"},
                          "websocket":{"MaxMessageSize":4096,"MaxInflightBytes":4095}})"}},
       {},
       "MaxInflightBytes is smaller than MaxMessageSize\n"},
      {"a negative in-flight budget",
       {{"config.json", kAddresses}},
       {{"CONFIGURATOR_WEBSOCKET_MAXINFLIGHTBYTES", "-1"}},
       "MaxInflightBytes must not be negative\n"},
      {"a request rate out of range",
       {{"config.json", kAddresses}},
       {{"CONFIGURATOR_WEBSOCKET_MAXREQUESTSPERSECOND", "70000"}},
       "yaml: CONFIGURATOR_WEBSOCKET_MAXREQUESTSPERSECOND: "},
      // The identity settings' own checks.
      {"Required without a way to check a token",
       {{"config.json", kAddresses}},
       {{"Configurator_Auth_Required", "true"}},
       "auth.Required needs one of auth.JwtSecret, auth.JwtPublicKeyFile, auth.ConnectMethod\n"},
      {"a key file that does not load",
       {{"config.json", kAddresses}, {"keys.pem", "not a key"}},
       {{"Configurator_Auth_JwtPublicKeyFile", "keys.pem"}},
       "auth.JwtPublicKeyFile: keys.pem: no PUBLIC KEY block\n"},
      {"a missing key file",
       {{"config.json", kAddresses}},
       {{"Configurator_Auth_JwtPublicKeyFile", "absent.pem"}},
       "auth.JwtPublicKeyFile: cannot read absent.pem\n"},
      {"a connect method without a dot",
       {{"config.json", kAddresses}},
       {{"Configurator_Auth_ConnectMethod", "authorize"}},
       "auth.ConnectMethod: \"authorize\" is not a target.method name\n"},
      {"a disconnect method without a dot",
       {{"config.json", kAddresses}},
       {{"Configurator_Auth_DisconnectMethod", "bye"}},
       "auth.DisconnectMethod: \"bye\" is not a target.method name\n"},
      {"a claim that makes no header name",
       {{"config.json",
         R"({"server":{"Addr":":1"},"gRpc":{"Addr":"b"},"auth":{"ForwardClaims":["a b"]}})"}},
       {},
       "auth.ForwardClaims: \"a b\" is not a valid lower-case metadata key\n"},
  };
  // Header names that gRPC reserves, or that are no metadata key, fail the load.
  static const std::vector<Failure> headers = [] {
    std::vector<Failure> out = failures;
    // Each name must be refused for the reason picked below; a name added here needs a branch that
    // fits it.
    for (const char* name : {":path", "grpc-timeout", "te", "content-type", "host", "connection",
                             "trace-bin", "x-morvalen-subject", "bad name"}) {
      // The order decides: a malformed name such as ":path" is reported as invalid, then the
      // x-morvalen- names as the gateway's own, and what remains, such as "te", as reserved by
      // gRPC.
      const std::string reason = std::string_view(name) == "bad name" || name[0] == ':'
                                     ? "is not a valid lower-case metadata key"
                                 : std::string_view(name).starts_with("x-morvalen-")
                                     ? "is reserved for the gateway's identity"
                                     : "is reserved by gRPC";
      // "user-agent" comes first in the list and is accepted, so the error shows that entries
      // after the first are checked and that the message names the one at fault.
      out.push_back(
          {std::string("forwarded header ") + name,
           {{"config.json", std::string(R"({"server":{"Addr":":1"},"gRpc":{"Addr":"b",)") +
                                R"("ForwardHeaders":["user-agent",")" + name + R"("]}})"}},
           {},
           std::string("gRpc.ForwardHeaders: \"") + name + "\" " + reason + "\n"});
    }
    return out;
  }();
  return headers;
}

// The table is built before any directory exists, so '@' stands in for it: with the directory
// /tmp/x, "@/config.json" becomes "/tmp/x/config.json". Takes `text` by value because it edits it;
// text without '@' comes back unchanged.
std::string WithDir(std::string text, const TempDir& dir) {
  for (size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at + 1)) {
    text.replace(at, 1, dir.path());
  }
  return text;
}

TEST(MorvalenConfigTest, AFailedLoadPrintsTheLoadersErrorAndExitsOne) {
  for (const Failure& f : Failures()) {
    SCOPED_TRACE(f.name);
    TempDir dir;
    Populate(f, dir);
    const Outcome run = RunIn(MORVALEN_CONFIG_BIN, dir, f.env);
    EXPECT_EQ(run.status, 1);
    // A failed load must leave standard output empty, so that a script reading the JSON does not
    // take an error for a report.
    EXPECT_EQ(run.out, "");
    if (f.error.ends_with(": ")) {
      // A prefix test; what follows the prefix is left open.
      EXPECT_EQ(run.err.rfind(f.error, 0), 0u) << run.err;
      // Whatever the parser says, the error has to be one line with its line break.
      EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    } else {
      EXPECT_EQ(run.err, WithDir(f.error, dir));
    }
  }
}

// Runs the gateway on the inputs the tool refused, which keeps the two in step: a check that only
// one of them made would show up here or in the test above.
TEST(MorvalenConfigTest, TheGatewayFailsWhereTheToolFails) {
  for (const Failure& f : Failures()) {
    SCOPED_TRACE(f.name);
    TempDir dir;
    Populate(f, dir);
    const Outcome run = RunIn(MORVALEN_GATEWAY_BIN, dir, f.env);
    EXPECT_EQ(run.status, 1);
    // Only the end is compared, as other lines may come before it.
    EXPECT_TRUE(run.err.ends_with("Config error\n")) << run.err;
  }
}

TEST(MorvalenConfigTest, TheGatewayListensWhereTheToolSays) {
  TempDir dir;
  dir.Write("config.json", kAddresses);
  // The port was free when asked for but is not held, so another process could take it before the
  // gateway listens.
  const std::string addr = "127.0.0.1:" + std::to_string(FreePort());
  // Overrides the ":1" of config.json. Tool and gateway get the same map, so both must arrive at
  // the same address.
  const std::map<std::string, std::string> env = {{"Configurator_Server_Addr", addr}};
  const Outcome run = RunIn(MORVALEN_CONFIG_BIN, dir, env);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(json::parse(run.out)["settings"]["server"]["Addr"]["value"], addr);

  // RunIn would not do here: it waits for the program to end, and a gateway that starts well keeps
  // running. The destructor of `gateway` stops it.
  ChildProcess::Options o;
  o.path = MORVALEN_GATEWAY_BIN;
  o.cwd = dir.path();
  o.env = env;
  o.unset_env = LoaderVariables();
  ChildProcess gateway(std::move(o));
  // Returns as soon as the line appears, or early with false if the gateway exits, so the 15
  // seconds are spent only when it hangs.
  EXPECT_TRUE(gateway.WaitForStderr("Address: " + addr + ", UseTLS: false", 15s))
      << gateway.Stderr();
}

TEST(MorvalenConfigTest, AProgramPathWithTestSelectsTheTestCompanion) {
  TempDir dir;
  dir.Write("config.json", kAddresses);
  dir.Write("config.test.json", R"({"gRpc":{"CallTimeout":3}})");
  // The environment name depends on the path the program is started by. A link under a "_test"
  // directory changes that path while the binary stays the same.
  const std::string link = dir.path() + "/_test/morvalen-config";
  // The directory has to exist before a link can be made in it.
  std::filesystem::create_directory(dir.path() + "/_test");
  std::filesystem::create_symlink(MORVALEN_CONFIG_BIN, link);
  const Outcome run = RunIn(link, dir, {});
  ASSERT_EQ(run.status, 0) << run.err;
  const json report = json::parse(run.out);
  EXPECT_EQ(report["environment"], "test");
  // CallTimeout would be a default otherwise; "companion" shows that config.test.json was found
  // and read, not just that the name "test" was reported.
  EXPECT_EQ(report["settings"]["gRpc"]["CallTimeout"]["source"], "companion");
}

TEST(MorvalenConfigTest, ArgumentsAreAUsageError) {
  // Left empty: arguments are refused before anything is loaded, so the status is 2 and not the 1
  // of a failed load.
  TempDir dir;
  ChildProcess::Options o;
  o.path = MORVALEN_CONFIG_BIN;
  // Even the name of a configuration file is refused, since the tool takes no path.
  o.args = {"config.json"};
  o.cwd = dir.path();
  ChildProcess tool(std::move(o));
  EXPECT_EQ(tool.Wait(30s), 2);
  // The usage text goes to standard error here; only a request for help puts it on standard
  // output.
  EXPECT_EQ(tool.Stderr().rfind("usage: morvalen-config", 0), 0u) << tool.Stderr();
}

}  // namespace
}  // namespace morvalen::testing

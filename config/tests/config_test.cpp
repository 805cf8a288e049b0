// The service record as the loader fills it: defaults, keys, environment names and the errors a
// start-up can meet. Each case loads a fresh record the way InitConfig does, from one config.json.
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commons/config/config.h"
#include "commons/config/tests/test_support.h"
#include "config/config.h"
#include "config/record_fields.h"

namespace morvalen::config {
namespace {

using commons::config::testing::CapturedStdout;
using commons::config::testing::ScopedEnv;
using commons::config::testing::TempDir;

// Holds just the two required addresses, so it loads without an error and leaves the other
// settings to defaults or variables. A test that still sees :8080 or backend:9000 knows that
// nothing overrode the file.
constexpr const char* kMinimal = R"({"server":{"Addr":":8080"},"gRpc":{"Addr":"backend:9000"}})";

// GoogleTest builds a new fixture object for each test, so no test sees the directory object of
// another.
class ConfigTest : public ::testing::Test {
 protected:
  // Writes nothing itself, so a test can call it with no config.json present or after placing
  // several files.
  Error Load(Config& config) { return commons::config::Load(config, {dir_ / "config.json"}); }
  Error LoadJson(const std::string& json, Config& config) {
    dir_.Write("config.json", json);
    return Load(config);
  }

  // Variables set here last for the whole test. The table tests use a ScopedEnv of their own
  // inside the loop instead.
  ScopedEnv env_;
  TempDir dir_;
};

// Pins the defaults from the field lists. A changed default mark must be changed here too.
TEST_F(ConfigTest, OnlyTheAddressesGiven) {
  Config config;
  ASSERT_TRUE(LoadJson(kMinimal, config).ok());
  EXPECT_EQ(config.Server.Addr, ":8080");
  EXPECT_FALSE(config.Server.Tls);
  const WebsocketConfig& ws = config.Websocket;
  EXPECT_EQ(ws.WriteTimeout, 0);
  EXPECT_EQ(ws.ReadTimeout, 0);
  EXPECT_EQ(ws.PongTimeout, 60);
  EXPECT_EQ(ws.PingTimeout, 10);
  EXPECT_EQ(ws.MaxMessageSize, 1024);
  EXPECT_EQ(ws.ReadBufferSize, 4096);
  EXPECT_EQ(ws.WriteBufferSize, 4096);
  EXPECT_FALSE(ws.UseBinaryMessage);
  EXPECT_TRUE(ws.AllowedOrigins.empty());
  EXPECT_EQ(config.GRpc.Addr, "backend:9000");
  EXPECT_FALSE(config.GRpc.Tls);
  // The pool sizes carry no default mark, so 0 is simply what an absent key leaves.
  EXPECT_EQ(config.GRpc.Pool.InitialCapacity, 0);
  EXPECT_EQ(config.GRpc.Pool.MaxCapacity, 0);
  EXPECT_EQ(config.GRpc.Pool.IncreaseCapacity, 0);
  EXPECT_EQ(config.GRpc.CallTimeout, 0);
  // The admin address is optional, unlike the two in kMinimal.
  EXPECT_EQ(config.Admin.Addr, "");
  EXPECT_EQ(config.Admin.ShutdownTimeout, 10);
  // Overload protection is off.
  EXPECT_EQ(config.Server.MaxConnections, 0u);
  EXPECT_EQ(config.Server.MaxHandshakeRate, 0u);
  EXPECT_EQ(ws.MaxInflightBytes, 0);
  EXPECT_EQ(ws.MaxRequestsPerSecond, 0);
  EXPECT_EQ(config.GRpc.MaxConcurrentCalls, 0u);
  EXPECT_EQ(config.Admin.MaxMemoryMiB, 0u);
}

TEST_F(ConfigTest, EveryFieldFromTheFile) {
  Config config;
  // Neighbouring fields mostly get different values, such as 1 and 2 for the two timeouts, so that
  // a name bound to the wrong member shows up. The zeros are there to test the replacement by
  // defaults.
  ASSERT_TRUE(LoadJson(R"({
    "server": {"Addr": ":1", "Tls": true},
    "websocket": {"WriteTimeout": 1, "ReadTimeout": 2, "PongTimeout": 0, "PingTimeout": 0,
                  "MaxMessageSize": -5, "ReadBufferSize": 0, "WriteBufferSize": 9,
                  "UseBinaryMessage": true, "AllowedOrigins": ["https://a.example"]},
    "gRpc": {"Addr": "b:2", "Tls": true,
             "pool": {"InitialCapacity": 1, "MaxCapacity": 2, "IncreaseCapacity": 255},
             "CallTimeout": 5},
    "admin": {"Addr": "127.0.0.1:9090", "ShutdownTimeout": 30}})",
                       config)
                  .ok());
  EXPECT_TRUE(config.Server.Tls);
  EXPECT_EQ(config.Websocket.WriteTimeout, 1);
  EXPECT_EQ(config.Websocket.ReadTimeout, 2);
  EXPECT_EQ(config.Websocket.PongTimeout, 60);  // 0 always becomes the default
  EXPECT_EQ(config.Websocket.PingTimeout, 10);
  EXPECT_EQ(config.Websocket.MaxMessageSize, -5);  // accepted here; the options decide
  EXPECT_EQ(config.Websocket.ReadBufferSize, 4096);
  // Only 0 is replaced: a buffer size as small as 9 is kept, since the loader applies no lower
  // limit to it.
  EXPECT_EQ(config.Websocket.WriteBufferSize, 9);
  EXPECT_TRUE(config.Websocket.UseBinaryMessage);
  EXPECT_EQ(config.Websocket.AllowedOrigins, std::vector<std::string>{"https://a.example"});
  EXPECT_EQ(config.GRpc.Addr, "b:2");
  EXPECT_TRUE(config.GRpc.Tls);
  EXPECT_EQ(config.GRpc.Pool.InitialCapacity, 1);
  EXPECT_EQ(config.GRpc.Pool.MaxCapacity, 2);
  EXPECT_EQ(config.GRpc.Pool.IncreaseCapacity, 255);
  EXPECT_EQ(config.GRpc.CallTimeout, 5);
  EXPECT_EQ(config.Admin.Addr, "127.0.0.1:9090");
  EXPECT_EQ(config.Admin.ShutdownTimeout, 30);
}

// An explicit 0 and an absent key end the same way. ShutdownTimeout turns into 10, while
// CallTimeout has a default of 0 and so can stay 0.
TEST_F(ConfigTest, ShutdownTimeoutZeroBecomesTheDefault) {
  Config config;
  ASSERT_TRUE(LoadJson(R"({"server":{"Addr":":1"},"gRpc":{"Addr":"b","CallTimeout":0},
                           "admin":{"ShutdownTimeout":0}})",
                       config)
                  .ok());
  EXPECT_EQ(config.Admin.ShutdownTimeout, 10);
  EXPECT_EQ(config.GRpc.CallTimeout, 0);  // 0 stays: no deadline
}

TEST_F(ConfigTest, FileErrors) {
  struct Case {
    std::string json;
    std::string error;  // exact text, or a prefix ending in ": "
  };
  // The valid backend part is shared so that a missing gRpc address cannot be the cause of the
  // error in the cases that use it.
  const std::string backend = R"("gRpc":{"Addr":"b"})";
  // The json cases cover numbers out of range, fractions, values of the wrong kind and text that
  // is empty or cut short. 4294967296 is one more than 32 unsigned bits can hold, and 65536 one
  // more than 16 bits can. A ServerConfig level inside gRpc is no error of its own: its Addr is
  // not picked up, so the required address stays blank.
  const std::vector<Case> cases = {
      {R"({"server":{"Addr":":1"},"websocket":{"PongTimeout":256},)" + backend + "}", "json: "},
      {R"({"server":{"Addr":":1"},"websocket":{"PongTimeout":-1},)" + backend + "}", "json: "},
      {R"({"server":{"Addr":":1"},"websocket":{"PongTimeout":1.5},)" + backend + "}", "json: "},
      {R"({"server":{"Addr":":1"},"websocket":{"PongTimeout":"30"},)" + backend + "}", "json: "},
      {R"({"server":{"Addr":":1"},"websocket":{"AllowedOrigins":"*"},)" + backend + "}", "json: "},
      {R"({"server":{"Addr":":1","Tls":"yes"},)" + backend + "}", "json: "},
      {R"({"server":{"Addr":":1"},"gRpc":{"Addr":"b","CallTimeout":256}})", "json: "},
      {R"({"server":{"Addr":":1"},"admin":{"ShutdownTimeout":-1},)" + backend + "}", "json: "},
      {R"({"server":{"Addr":":1"},"admin":{"Addr":9090},)" + backend + "}", "json: "},
      {R"({"server":{"Addr":":1","MaxConnections":-1},)" + backend + "}", "json: "},
      {R"({"server":{"Addr":":1","MaxHandshakeRate":4294967296},)" + backend + "}", "json: "},
      {R"({"server":{"Addr":":1"},"websocket":{"MaxRequestsPerSecond":65536},)" + backend + "}",
       "json: "},
      {R"({"server":{"Addr":":1"},"websocket":{"MaxInflightBytes":1.5},)" + backend + "}",
       "json: "},
      {R"({"server":{"Addr":":1"},"gRpc":{"Addr":"b","MaxConcurrentCalls":"4"}})", "json: "},
      {R"({"server":{"Addr":":1"},"admin":{"MaxMemoryMiB":-5},)" + backend + "}", "json: "},
      {"", "json: "},
      {R"({"server":)", "json: "},
      {R"({"server":{"Addr":":1"},"gRpc":{"ServerConfig":{"Addr":"b"}}})",
       "Addr is required, but blank"},
      {R"({"server":{"Addr":":1"}})", "Addr is required, but blank"},
      {R"({"gRpc":{"Addr":"b"}})", "Addr is required, but blank"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    // A new record for each case, so that an address loaded by an earlier one cannot satisfy the
    // required check.
    Config config;
    Error err = LoadJson(c.json, config);
    ASSERT_FALSE(err.ok());
    // Only the prefix is compared where the rest is the parser's own wording. rfind with position
    // 0 can match only at the start: it returns 0 for a prefix and npos otherwise.
    if (c.error.ends_with(": ")) {
      EXPECT_EQ(err.Text().rfind(c.error, 0), 0u) << err.Text();
    } else {
      // The text names the field but not its section, so a missing listener address and a missing
      // backend address read alike.
      EXPECT_EQ(err.Text(), c.error);
    }
  }
}

// File keys match whatever their letter case, for sections, fields and nested pool settings alike.
// The unknown section "extra" is passed over without an error.
TEST_F(ConfigTest, KeysInOtherLetterCase) {
  Config config;
  ASSERT_TRUE(LoadJson(R"({"SERVER":{"addr":":1"},"Websocket":{"pongtimeout":30},
                           "GRPC":{"ADDR":"b","POOL":{"maxcapacity":3}},"extra":{"x":1}})",
                       config)
                  .ok());
  EXPECT_EQ(config.Server.Addr, ":1");
  EXPECT_EQ(config.Websocket.PongTimeout, 30);
  EXPECT_EQ(config.GRpc.Addr, "b");
  EXPECT_EQ(config.GRpc.Pool.MaxCapacity, 3);
}

TEST_F(ConfigTest, EnvironmentVariables) {
  struct Case {
    const char* name;
    // A std::map orders names by byte, so CONFIGURATOR_ names are set before Configurator_ names.
    // Which one wins is up to the loader's lookup order.
    std::map<std::string, std::string> vars;
    std::function<void(const Config&)> check;
  };
  // A variable is looked up in the field names' own letter case first, then in upper case. A
  // section variable holds a YAML mapping, and a variable for a single field overrides it.
  // CONFIGURATOR_ENV_PREFIX replaces the leading word: "Gw" leads to GW_SERVER_ADDR, and "-"
  // removes the prefix and its underscore, leaving Server_Addr.
  const std::vector<Case> cases = {
      {"upper-case name",
       {{"CONFIGURATOR_SERVER_ADDR", ":2"}},
       [](const Config& c) { EXPECT_EQ(c.Server.Addr, ":2"); }},
      {"first name wins",
       {{"CONFIGURATOR_SERVER_ADDR", ":2"}, {"Configurator_Server_Addr", ":3"}},
       [](const Config& c) { EXPECT_EQ(c.Server.Addr, ":3"); }},
      {"backend address under ServerConfig",
       {{"Configurator_GRpc_ServerConfig_Addr", "env-b"}},
       [](const Config& c) { EXPECT_EQ(c.GRpc.Addr, "env-b"); }},
      {"backend address, upper case",
       {{"CONFIGURATOR_GRPC_SERVERCONFIG_ADDR", "env-B"}},
       [](const Config& c) { EXPECT_EQ(c.GRpc.Addr, "env-B"); }},
      {"no name without ServerConfig",
       {{"Configurator_GRpc_Addr", "x"}},
       [](const Config& c) { EXPECT_EQ(c.GRpc.Addr, "backend:9000"); }},
      {"truth word",
       {{"CONFIGURATOR_WEBSOCKET_USEBINARYMESSAGE", "yes"}},
       [](const Config& c) { EXPECT_TRUE(c.Websocket.UseBinaryMessage); }},
      {"section mapping",
       {{"CONFIGURATOR_WEBSOCKET", "{pongtimeout: 30, readtimeout: 0x10}"}},
       [](const Config& c) {
         EXPECT_EQ(c.Websocket.PongTimeout, 30);
         // Hexadecimal is accepted in variables: 0x10 is 16.
         EXPECT_EQ(c.Websocket.ReadTimeout, 16);
       }},
      {"field variable beats section variable",
       {{"CONFIGURATOR_WEBSOCKET", "{pongtimeout: 30}"},
        {"CONFIGURATOR_WEBSOCKET_PONGTIMEOUT", "40"}},
       [](const Config& c) { EXPECT_EQ(c.Websocket.PongTimeout, 40); }},
      {"backend section with its embedded part",
       {{"Configurator_GRpc", "{serverconfig: {addr: sect}, pool: {maxcapacity: 4}}"}},
       [](const Config& c) {
         // The backend's base keeps its own level in a mapping, so addr has to stand under
         // serverconfig.
         EXPECT_EQ(c.GRpc.Addr, "sect");
         EXPECT_EQ(c.GRpc.Pool.MaxCapacity, 4);
       }},
      {"embedded sub-section",
       {{"CONFIGURATOR_GRPC_SERVERCONFIG", "{addr: sub, tls: on}"}},
       [](const Config& c) {
         EXPECT_EQ(c.GRpc.Addr, "sub");
         // The word "on" counts as true, as "yes" does in the truth word case. The digit 1 does
         // not, as EnvironmentErrors shows.
         EXPECT_TRUE(c.GRpc.Tls);
       }},
      {"no prefix",
       {{"CONFIGURATOR_ENV_PREFIX", "-"}, {"Server_Addr", ":4"}},
       [](const Config& c) { EXPECT_EQ(c.Server.Addr, ":4"); }},
      {"other prefix",
       {{"CONFIGURATOR_ENV_PREFIX", "Gw"}, {"GW_SERVER_ADDR", ":5"}},
       [](const Config& c) { EXPECT_EQ(c.Server.Addr, ":5"); }},
      {"0 becomes the default",
       {{"Configurator_Websocket_PingTimeout", "0"}},
       [](const Config& c) { EXPECT_EQ(c.Websocket.PingTimeout, 10); }},
      {"admin address, upper case",
       {{"CONFIGURATOR_ADMIN_ADDR", "127.0.0.1:9090"}},
       [](const Config& c) { EXPECT_EQ(c.Admin.Addr, "127.0.0.1:9090"); }},
      {"shutdown time-out",
       {{"Configurator_Admin_ShutdownTimeout", "25"}},
       [](const Config& c) { EXPECT_EQ(c.Admin.ShutdownTimeout, 25); }},
      {"admin section mapping",
       {{"CONFIGURATOR_ADMIN", "{addr: ':9091', shutdowntimeout: 3}"}},
       [](const Config& c) {
         // The single quotes belong to the YAML and are not part of the loaded value.
         EXPECT_EQ(c.Admin.Addr, ":9091");
         EXPECT_EQ(c.Admin.ShutdownTimeout, 3);
       }},
      {"call time-out, upper case",
       {{"CONFIGURATOR_GRPC_CALLTIMEOUT", "7"}},
       [](const Config& c) { EXPECT_EQ(c.GRpc.CallTimeout, 7); }},
      {"call time-out, first name wins",
       {{"CONFIGURATOR_GRPC_CALLTIMEOUT", "7"}, {"Configurator_GRpc_CallTimeout", "8"}},
       [](const Config& c) { EXPECT_EQ(c.GRpc.CallTimeout, 8); }},
      {"call time-out from the backend section",
       {{"CONFIGURATOR_GRPC", "{calltimeout: 9}"}},
       [](const Config& c) { EXPECT_EQ(c.GRpc.CallTimeout, 9); }},
      {"overload settings, each by its own variable",
       {{"CONFIGURATOR_SERVER_MAXCONNECTIONS", "5"},
        {"Configurator_Server_MaxHandshakeRate", "20"},
        {"CONFIGURATOR_WEBSOCKET_MAXINFLIGHTBYTES", "0x1000000"},
        {"CONFIGURATOR_WEBSOCKET_MAXREQUESTSPERSECOND", "10"},
        {"CONFIGURATOR_GRPC_MAXCONCURRENTCALLS", "4"},
        {"CONFIGURATOR_ADMIN_MAXMEMORYMIB", "512"}},
       [](const Config& c) {
         EXPECT_EQ(c.Server.MaxConnections, 5u);
         EXPECT_EQ(c.Server.MaxHandshakeRate, 20u);
         // 0x1000000 is 16777216, the same as 16 << 20.
         EXPECT_EQ(c.Websocket.MaxInflightBytes, 16 << 20);
         EXPECT_EQ(c.Websocket.MaxRequestsPerSecond, 10);
         EXPECT_EQ(c.GRpc.MaxConcurrentCalls, 4u);
         EXPECT_EQ(c.Admin.MaxMemoryMiB, 512u);
       }},
      {"the listener's section mapping takes the address and the caps alike",
       {{"CONFIGURATOR_SERVER", "{addr: ':7', maxconnections: 3, maxhandshakerate: 9}"}},
       [](const Config& c) {
         // No serverconfig level here, unlike the backend's mapping: both bases of the listener
         // are inline.
         EXPECT_EQ(c.Server.Addr, ":7");
         EXPECT_EQ(c.Server.MaxConnections, 3u);
         EXPECT_EQ(c.Server.MaxHandshakeRate, 9u);
       }},
      {"allowed origins as a YAML sequence",
       {{"Configurator_Websocket_AllowedOrigins", "[https://a.example, 'https://b.example']"}},
       [](const Config& c) {
         // Quoted and plain items load alike. The parentheses around the vector keep the
         // preprocessor from splitting the macro's arguments at the comma between the two strings.
         EXPECT_EQ(c.Websocket.AllowedOrigins,
                   (std::vector<std::string>{"https://a.example", "https://b.example"}));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One scope per case, because a leftover such as CONFIGURATOR_WEBSOCKET would change what the
    // next case loads.
    ScopedEnv scope;
    for (const auto& [name, value] : c.vars) scope.Set(name, value);
    Config config;
    // The file sets both addresses, so the address cases also prove that a variable overrides the
    // file.
    Error err = LoadJson(kMinimal, config);
    // A failed ASSERT leaves the whole test function, so the cases after it do not run. A failed
    // check inside c.check lets the loop go on.
    ASSERT_TRUE(err.ok()) << err.Text();
    c.check(config);
  }
}

TEST_F(ConfigTest, EnvironmentErrors) {
  // Each value fails for its own field: out of range, not a number, or the wrong YAML shape, such
  // as a sequence for an address or a bare word for a section. 9223372036854775808 is 2 to the
  // power of 63, one more than a signed 64-bit integer can hold.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"CONFIGURATOR_SERVER_TLS", "1"},
      {"Configurator_Websocket_PongTimeout", "300"},
      {"Configurator_Websocket_PongTimeout", "soon"},
      {"Configurator_Websocket_MaxMessageSize", "9223372036854775808"},
      {"Configurator_Server_Addr", "[a, b]"},
      {"Configurator_Websocket_AllowedOrigins", "{a: b}"},
      {"CONFIGURATOR_GRPC", "addr"},
      {"CONFIGURATOR_GRPC_CALLTIMEOUT", "256"},
      {"CONFIGURATOR_ADMIN_SHUTDOWNTIMEOUT", "-1"},
      {"CONFIGURATOR_ADMIN_ADDR", "[a]"},
  };
  for (const auto& [name, value] : cases) {
    SCOPED_TRACE(name + "=" + value);
    ScopedEnv scope;
    scope.Set(name, value);
    Config config;
    Error err = LoadJson(kMinimal, config);
    ASSERT_FALSE(err.ok());
    // The error must repeat the variable's name in the letter case it was set in, so that whoever
    // reads it can find the setting.
    EXPECT_EQ(err.Text().rfind("yaml: " + name + ": ", 0), 0u) << err.Text();
  }
}

// Two faults at once: a bad websocket variable and no backend address. Config lists Websocket
// before GRpc, so the variable is reported. Swapping those two entries in Describe would break
// this test.
TEST_F(ConfigTest, FieldOrderDecidesTheFirstError) {
  env_.Set("Configurator_Websocket_PongTimeout", "300");
  Config config;
  Error err = LoadJson(R"({"server":{"Addr":":1"}})", config);  // gRpc.Addr missing too
  EXPECT_EQ(err.Text().rfind("yaml: Configurator_Websocket_PongTimeout: ", 0), 0u) << err.Text();
}

// A missing file is only a printed notice. The required check looks at the values after the
// variables are applied, so two addresses from the environment are enough, and defaults are still
// filled in.
TEST_F(ConfigTest, NoFileButBothAddressVariables) {
  env_.Set("Configurator_Server_Addr", ":7");
  env_.Set("Configurator_GRpc_ServerConfig_Addr", "b:7");
  Config config;
  Error err;
  // CapturedStdout hands back the printed text, so the load's result leaves the lambda through the
  // captured err.
  const std::string out = CapturedStdout([&] { err = Load(config); });
  ASSERT_TRUE(err.ok()) << err.Text();
  EXPECT_EQ(out, "Failed to find configuration " + (dir_ / "config.json") + "\n");
  EXPECT_EQ(config.Server.Addr, ":7");
  EXPECT_EQ(config.GRpc.Addr, "b:7");
  EXPECT_EQ(config.Websocket.PongTimeout, 60);
}

TEST_F(ConfigTest, NoFileAndNoVariables) {
  Config config;
  Error err;
  CapturedStdout([&] { err = Load(config); });
  // The error is about the first blank required field, not about the missing file.
  EXPECT_EQ(err.Text(), "Addr is required, but blank");
}

TEST_F(ConfigTest, CompanionAndExampleFiles) {
  dir_.Write("config.json", kMinimal);
  // Names one setting per section, to show that sections merge field by field: gRpc gains Tls and
  // keeps its Addr.
  dir_.Write("config.development.json", R"({"websocket":{"PongTimeout":20},"gRpc":{"Tls":true}})");
  Config config;
  ASSERT_TRUE(Load(config).ok());
  EXPECT_EQ(config.Websocket.PongTimeout, 20);
  EXPECT_EQ(config.GRpc.Addr, "backend:9000");  // kept: the companion only adds to it
  EXPECT_TRUE(config.GRpc.Tls);

  // Needs a directory of its own, since dir_ already holds a config.json and the example would not
  // be used there.
  TempDir other;
  other.Write("config.example.json", kMinimal);
  Config example;
  Error err;
  const std::string out =
      CapturedStdout([&] { err = commons::config::Load(example, {other / "config.json"}); });
  ASSERT_TRUE(err.ok()) << err.Text();
  EXPECT_EQ(out, "Failed to find configuration " + (other / "config.json") +
                     ", using example file " + (other / "config.example.json") + "\n");
  EXPECT_EQ(example.Server.Addr, ":8080");
}

TEST_F(ConfigTest, AFoundFileThatCannotBeRead) {
  Config config;
  // On Linux this file exists and can be opened, but reading from its start fails because nothing
  // is mapped at address 0. The load has to return that as an error, unlike a missing file, which
  // is only reported on standard output.
  Error err = commons::config::Load(config, {"/proc/self/mem"});
  EXPECT_EQ(err.Text().rfind("read /proc/self/mem: ", 0), 0u) << err.Text();
}

// Calls Validate on a record filled by hand, so it needs neither the fixture's directory nor its
// environment.
TEST(ConfigCheckTest, TheInflightBudgetMustHoldTheLargestMessage) {
  struct Case {
    int64_t budget;
    int64_t maxMessage;
    std::string error;  // empty: passes
  };
  // A budget of 0 turns the limit off and passes with a large message size. Otherwise equality is
  // the border: 2097152 holds a message of 2097152, while 2097151 does not. The negative budget is
  // refused before the sizes are compared.
  const std::vector<Case> cases = {
      {0, 1 << 20, ""},
      {16 << 20, 2 << 20, ""},
      {2 << 20, 2 << 20, ""},
      {(2 << 20) - 1, 2 << 20, "MaxInflightBytes is smaller than MaxMessageSize"},
      // MaxMessageSize 0 or less stands for 1024.
      {1024, 0, ""},
      {1023, -5, "MaxInflightBytes is smaller than MaxMessageSize"},
      {-1, 1024, "MaxInflightBytes must not be negative"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.budget) + " for " + std::to_string(c.maxMessage));
    // The addresses stay blank, which does not matter here because Validate does not look at them.
    Config config;
    config.Websocket.MaxInflightBytes = c.budget;
    config.Websocket.MaxMessageSize = c.maxMessage;
    // Success has an empty text, so one comparison covers both the passing and the failing cases.
    EXPECT_EQ(Validate(config).Text(), c.error);
  }
}

}  // namespace
}  // namespace morvalen::config

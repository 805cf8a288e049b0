// The sample configurations that ship: examples/config.full.json names every field of the record
// with its default, and each sample (the full one, the quick start's, the container image's
// fallback) is one that a gateway starts from and serves with.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>
#include <set>

#include "commons/config/fields.h"
#include "config/record_fields.h"
#include "tests/deploy/support/config_text.h"
#include "tests/deploy/support/rpc_client.h"
#include "tests/deploy/support/stack.h"

namespace morvalen::testing {
namespace {

using namespace std::chrono_literals;
using commons::config::FieldList;
using commons::config::Kind;
using nlohmann::json;

// The JSON object a file needs to name every field of a record, each member holding the field's
// `default` text, or null where the field has none.
json expectedMembers(const FieldList& fields) {
  json out = json::object();
  for (const commons::config::FieldInfo& f : fields) {
    if (f.type->kind == Kind::kRecord) {
      json inner = expectedMembers(f.type->fields());
      if (f.embedded && f.tag.Get("json").empty()) {
        out.update(inner);
      } else {
        out[f.tag.Get("json").empty() ? f.name : f.tag.Get("json")] = inner;
      }
      continue;
    }
    // Defaults are YAML texts; those of this record are JSON values too.
    const std::string& fallback = f.tag.Get("default");
    json value = fallback.empty() ? json() : json::parse(fallback, nullptr, false);
    out[f.tag.Get("json").empty() ? f.name : f.tag.Get("json")] =
        value.is_discarded() ? json(fallback) : value;
  }
  return out;
}

// Where `expected` holds null the sample may hold any value, as long as it has the member.
void compareMembers(const json& expected, const json& sample, const std::string& path) {
  ASSERT_TRUE(sample.is_object()) << path;
  std::set<std::string> names;
  for (const auto& [name, value] : sample.items()) names.insert(name);
  for (const auto& [name, value] : expected.items()) {
    ASSERT_TRUE(names.count(name)) << path << name << " missing";
    names.erase(name);
    if (value.is_object()) {
      compareMembers(value, sample[name], path + name + ".");
    } else if (!value.is_null()) {
      EXPECT_EQ(sample[name], value) << path << name << " is not the default";
    }
  }
  EXPECT_TRUE(names.empty()) << path << " has members the record lacks: " << *names.begin();
}

class SampleConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"CONFIGURATOR_ENV", "CONFIGURATOR_ENV_PREFIX"}) unsetenv(name);
  }
};

TEST_F(SampleConfigTest, FullSampleNamesEveryFieldWithItsDefault) {
  std::string text = ReadSourceFile("examples/config.full.json");
  json sample = json::parse(text, nullptr, false);
  ASSERT_FALSE(sample.is_discarded());
  compareMembers(expectedMembers(config::Describe(std::type_identity<config::Config>{})), sample,
                 "");
  // The fields without a default show their zero value, but for the required addresses.
  EXPECT_EQ(sample["websocket"]["AllowedOrigins"], json::array());
  for (const char* f : {"InitialCapacity", "MaxCapacity", "IncreaseCapacity"}) {
    EXPECT_EQ(sample["gRpc"]["pool"][f], 0) << f;
  }

  // Loaded, it is the same record as a file that gives the two addresses alone.
  TempDir dir;
  dir.Write("full.json", text);
  dir.Write("minimal.json", R"({"server":{"Addr":)" + sample["server"]["Addr"].dump() +
                                R"(},"gRpc":{"Addr":)" + sample["gRpc"]["Addr"].dump() + "}}");
  Result<std::string> full = LoadConfigText(dir.path() + "/full.json");
  Result<std::string> minimal = LoadConfigText(dir.path() + "/minimal.json");
  ASSERT_TRUE(full.ok()) << full.error().Text();
  ASSERT_TRUE(minimal.ok()) << minimal.error().Text();
  EXPECT_EQ(*full, *minimal);
}

TEST_F(SampleConfigTest, TheImagesFallbackListensOnEveryInterfaceAndTakesTheBackendFromTheEnv) {
  TempDir dir;
  dir.Write("config.example.json", ReadSourceFile("deploy/docker/config.example.json"));
  const std::string file = dir.path() + "/config.json";  // absent, as in a bare container

  Result<std::string> bare = LoadConfigText(file);
  EXPECT_EQ(bare.error().Text(), "Addr is required, but blank");

  setenv("CONFIGURATOR_GRPC_SERVERCONFIG_ADDR", "backend:50051", 1);
  Result<std::string> with_backend = LoadConfigText(file);
  unsetenv("CONFIGURATOR_GRPC_SERVERCONFIG_ADDR");
  ASSERT_TRUE(with_backend.ok()) << with_backend.error().Text();
  EXPECT_NE(with_backend->find("Server.Addr=:8080 "), std::string::npos) << *with_backend;
  EXPECT_NE(with_backend->find("GRpc.Addr=backend:50051 "), std::string::npos) << *with_backend;
}

struct Sample {
  const char* source;  // from the repository root
  const char* as;      // the name it gets in the gateway's working directory
};

TEST_F(SampleConfigTest, AGatewayServesWithEachSample) {
  BackendProcess backend;
  ASSERT_TRUE(backend.ok()) << backend.process().Stderr();
  for (const Sample& s : {Sample{"examples/config.full.json", "config.json"},
                          Sample{"examples/config.json", "config.json"},
                          Sample{"examples/config.json", "config.example.json"},
                          Sample{"deploy/docker/config.example.json", "config.example.json"}}) {
    SCOPED_TRACE(std::string(s.source) + " as " + s.as);
    TempDir dir;
    dir.Write(s.as, ReadSourceFile(s.source));
    int port = FreePort();
    ChildProcess::Options o;
    o.path = MORVALEN_GATEWAY_BIN;
    o.cwd = dir.path();
    o.unset_env = UnsetForChildren();
    // The samples' own addresses are fixed ports; the environment moves them, as it would in a
    // deployment.
    o.env = {
        {"CONFIGURATOR_SERVER_ADDR", "127.0.0.1:" + std::to_string(port)},
        {"CONFIGURATOR_GRPC_SERVERCONFIG_ADDR", "127.0.0.1:" + std::to_string(backend.port())}};
    ChildProcess gateway(std::move(o));
    ASSERT_TRUE(gateway.WaitForStderr("UseTLS: false", 15s)) << gateway.Stderr();
    ASSERT_TRUE(WaitForPort(port, 15s));
    Result<ws_test::WsTestClient> client = OpenRpc(port);
    ASSERT_TRUE(client.ok()) << client.error().Text();
    Result<std::string> reply = Call(*client, "greeter.hello", {"world"}, 1);
    ASSERT_TRUE(reply.ok()) << reply.error().Text();
    EXPECT_EQ(*reply, ExpectedAnswer("greeter.hello", {"world"}, 1));
    bool fallback = std::string(s.as) == "config.example.json";
    if (fallback) {
      EXPECT_TRUE(gateway.WaitForStdout("using example file", 5s)) << gateway.Stdout();
    } else {
      EXPECT_EQ(gateway.Stdout(), "");
    }
  }
}

}  // namespace
}  // namespace morvalen::testing

// The process-wide record. Each scenario runs in a child process of its own, since the record
// lives until the process ends; a scenario's exit status names the first check that failed.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "commons/config/tests/test_support.h"
#include "config/config.h"

namespace morvalen::config {
namespace {

using commons::config::testing::CapturedStdout;
using commons::config::testing::ScopedEnv;
using commons::config::testing::TempDir;

int FirstLoadSucceeds() {
  ScopedEnv env;
  TempDir dir;
  // Has to come before the first InitConfig, while there is still no record.
  if (GetConfig() != nullptr) return 1;
  const std::string first =
      dir.Write("first.json", R"({"server":{"Addr":":1"},"gRpc":{"Addr":"b"}})");
  const std::string second =
      dir.Write("second.json", R"({"server":{"Addr":":2"},"gRpc":{"Addr":"c"}})");
  if (!InitConfig(first).ok()) return 2;
  const Config* config = GetConfig();
  if (config == nullptr || config->Server.Addr != ":1") return 3;
  if (!InitConfig(second).ok()) return 4;
  // The second call reports success but takes nothing from second.json: the pointer and the
  // address :1 are still those of the first load, so a pointer kept from GetConfig goes on
  // working.
  if (GetConfig() != config || config->Server.Addr != ":1") return 5;
  return 0;
}

// A failed first load must not turn into success on a later call.
int FirstLoadFails() {
  ScopedEnv env;
  TempDir dir;
  const std::string broken = dir.Write("broken.json", R"({"server":{"Addr":":1"}})");
  const std::string good =
      dir.Write("good.json", R"({"server":{"Addr":":2"},"gRpc":{"Addr":"c"}})");
  const Error first = InitConfig(broken);
  if (first.Text() != "Addr is required, but blank") return 1;
  const Config* config = GetConfig();
  // broken.json lacks the backend address, yet the record is there and holds what was read before
  // the failure.
  if (config == nullptr || config->Server.Addr != ":1") return 2;
  const Error second = InitConfig(good);
  // good.json is complete, but the first error is kept and returned instead.
  if (second.ok() || second.Text() != first.Text()) return 3;
  if (GetConfig() != config || config->Server.Addr != ":1") return 4;
  return 0;
}

int MissingFileWithAddressVariables() {
  ScopedEnv env;
  TempDir dir;
  env.Set("CONFIGURATOR_SERVER_ADDR", ":9");
  env.Set("CONFIGURATOR_GRPC_SERVERCONFIG_ADDR", "b:9");
  Error err;
  const std::string out = CapturedStdout([&] { err = InitConfig(dir / "config.json"); });
  if (!err.ok()) return 1;
  if (out != "Failed to find configuration " + (dir / "config.json") + "\n") return 2;
  // PingTimeout's default, 10, reaches the process-wide record even with no file.
  if (GetConfig()->Websocket.PingTimeout != 10) return 3;
  return 0;
}

// Runs in the parent process, where no test calls InitConfig; the scenarios do so in their
// children, so the order of the tests doesn't matter.
TEST(InitConfigTest, GetConfigIsAbsentBeforeInitConfig) { EXPECT_EQ(GetConfig(), nullptr); }

TEST(InitConfigTest, LaterCallsKeepTheFirstRecord) {
  // The scenario returns, and so destroys its local directory and variable scope, before _Exit
  // ends the child with its result. _Exit skips exit handlers and static destructors.
  EXPECT_EXIT(std::_Exit(FirstLoadSucceeds()), ::testing::ExitedWithCode(0), "");
}

TEST(InitConfigTest, LaterCallsReturnTheFirstError) {
  EXPECT_EXIT(std::_Exit(FirstLoadFails()), ::testing::ExitedWithCode(0), "");
}

TEST(InitConfigTest, NoFileButAddressVariables) {
  EXPECT_EXIT(std::_Exit(MissingFileWithAddressVariables()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace morvalen::config

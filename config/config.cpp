#include "config/config.h"

#include <unistd.h>

#include <climits>
#include <memory>

#include "commons/config/config.h"
#include "config/record_fields.h"

namespace morvalen::config {

namespace {

// Written once, by the first InitConfig on the start-up thread, before other threads exist.
struct ProcessRecord {
  std::unique_ptr<Config> record;
  Error first_result;
};

ProcessRecord& State() {
  static ProcessRecord state;
  return state;
}

}  // namespace

Error InitConfig(const std::string& path) {
  ProcessRecord& state = State();
  // A second call must not report success over a record that a failed first load left half filled.
  if (state.record) return state.first_result;
  state.record = std::make_unique<Config>();
  state.first_result = Load(*state.record, path);
  return state.first_result;
}

std::string DefaultPath() {
  char buf[PATH_MAX];
  const std::string dir = getcwd(buf, sizeof buf) == nullptr ? "." : buf;
  return dir + "/config.json";
}

Error Load(Config& record, const std::string& path, commons::config::LoadObserver* observer) {
  // Empty settings: the environment name and the prefix come from the environment.
  commons::config::Configurator loader;
  loader.SetObserver(observer);
  if (Error err = loader.Load(record, {path}); !err.ok()) return err;
  return Validate(record);
}

const Config* GetConfig() { return State().record.get(); }

}  // namespace morvalen::config

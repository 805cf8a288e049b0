// The configuration loader: fills a caller's record from configuration files, their
// environment-specific companions, environment variables and per-field defaults, and checks the
// required fields. It knows no particular record; it walks the record's field description
// (commons/config/fields.h) in declaration order.
//
// A load, in order:
//   1. Files. The given files are examined from the last to the first; each one found is decoded,
//      then its companion for the environment (config.json -> config.development.json). When
//      neither is there, its example companion (config.example.json) is decoded instead, with a
//      message on standard output. So the first given file has the last word. A name under which
//      something other than a regular file exists (a directory, say) is an error naming it. The
//      reader follows the name's ending: ".yaml"/".yml" YAML, ".toml" TOML, ".json" JSON; any other
//      ending tries TOML, then JSON, then YAML. Files over 1 MiB, and input nested deeper than 512
//      levels, are refused with an error rather than read.
//   2. Tags, field by field: the field's environment variable (its `env` entry, or
//      <prefix>_<path of field names> and the same in upper case) is decoded as YAML into it;
//      then a still-zero field gets its `default` entry (YAML), or fails if `required` is "true";
//      then records inside it, behind references and in lists (also behind references held in
//      lists) get the same pass; an element's names carry its index: Prefix_Items_2_Value. So a
//      section's variable is applied before the variables of its fields, which win over it.
// The environment name is Config::Environment, else "CONFIGURATOR_ENV", else "test" when the
// program's path contains "/_test/", else "development". The prefix is Config::ENVPrefix, else
// "CONFIGURATOR_ENV_PREFIX", else "Configurator"; "-" means no prefix at all.
//
// Example:
//
//   struct Listen { std::string Addr; uint8_t Timeout = 0; };
//   FieldList Describe(std::type_identity<Listen>) {
//     return {Field("Addr", &Listen::Addr, {{"json", "addr"}, {"required", "true"}}),
//             Field("Timeout", &Listen::Timeout, {{"default", "10"}})};
//   }
//   Listen listen;
//   Error err = commons::config::Load(listen, {"listen.json"});
//   // listen.json: {"addr": ":8080"}; Configurator_Timeout=30 overrides the default 10.
//
// Errors are values; the readers' errors carry their own texts, the others are
// "<field name> is required, but blank", "failed to decode config",
// "<path> is a directory, not a regular file" (or a named pipe, a socket, a device) and
// "invalid config, should be struct". Besides the two not-found messages the loader prints and
// logs nothing.
//
// Thread-safety: the loader takes no locks. It reads the environment and the file system and
// writes only the caller's record, which no other thread may use during the load.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "commons/config/fields.h"
#include "commons/config/observer.h"
#include "commons/config/process.h"
#include "commons/error.h"

namespace morvalen::commons::config {

// The loader's own settings; an empty text means not set.
struct Config {
  std::string Environment;
  std::string ENVPrefix;
};

// A loader with its settings, which it exposes as its own fields.
class Configurator : public Config {
 public:
  Configurator() = default;
  explicit Configurator(Config settings) : Config(std::move(settings)) {}

  // The whole load: success or the first error. `record` is a described record or a reference
  // (std::unique_ptr, std::shared_ptr, std::optional) to one; anything else fails the tag pass
  // with "invalid config, should be struct".
  template <class T>
  Error Load(T& record, const std::vector<std::string>& files) const {
    return LoadSlot(SlotOf(record), files);
  }
  // A null pointer fails with "invalid config, should be struct".
  template <class T>
  Error Load(T* record, const std::vector<std::string>& files) const {
    if (record == nullptr) return Error::New("invalid config, should be struct");
    return LoadSlot(SlotOf(*record), files);
  }

  // The environment name in use.
  std::string GetEnvironment() const;

  // Tells `observer` (nullptr: nobody) of each step of later loads that sets values. The observer
  // must outlive those loads; it changes nothing of what they do.
  void SetObserver(LoadObserver* observer) { observer_ = observer; }

  // The steps of Load, in the order it uses them; public for tests.

  // The files to decode, in decoding order; prints the not-found messages on standard output. A
  // name (or a companion's) under which something other than a regular file exists is an error.
  Result<std::vector<std::string>> getConfigurationFiles(
      const std::vector<std::string>& files) const;
  // The companion of `file` for `environment`, or an error when no such file is found or something
  // other than a regular file is there.
  Result<std::string> getConfigurationFileWithENVPrefix(const std::string& file,
                                                        const std::string& environment) const;
  // The companion's name, whether or not it exists: config.json -> config.<environment>.json.
  static std::string companionName(const std::string& file, const std::string& environment);
  // Reads one file and decodes it into the record with the reader its name calls for.
  Error processFile(Slot record, const std::string& file) const;
  // The environment variable prefix in use.
  std::string getENVPrefix() const;
  // The tag pass over a record (or a reference to one) and the records inside it.
  Error processTags(Slot record, const std::vector<std::string>& prefixes) const;
  // The prefixes for the fields of the record that `field` holds.
  static std::vector<std::string> getPrefixForStruct(const std::vector<std::string>& prefixes,
                                                     const FieldInfo& field);

 private:
  Error LoadSlot(Slot record, const std::vector<std::string>& files) const;
  Error processRecord(void* record, const TypeInfo& type, const std::vector<std::string>& prefixes,
                      int depth) const;
  Error processField(void* record, const FieldInfo& field, const std::vector<std::string>& prefixes,
                     int depth) const;
  Error descend(Slot value, const FieldInfo& field, const std::vector<std::string>& prefixes,
                int depth) const;

  void noteFile(const std::string& file) const;
  void noteEnvironment(const FieldInfo& field, Slot value, const std::string& variable) const;
  void noteDefault(const FieldInfo& field, Slot value) const;

  LoadObserver* observer_ = nullptr;
};

// A load with empty settings: environment and prefix come from the environment and the defaults.
template <class T>
Error Load(T& record, const std::vector<std::string>& files) {
  return Configurator().Load(record, files);
}

}  // namespace morvalen::commons::config

// Where each setting of the service's record got its value in one load. The tracker is the
// loader's observer: it notes the steps that set values (files, environment variables, defaults),
// and afterwards works out, setting by setting, the last step that wrote it.
//
// A step on a single setting (a field's own variable, its default) names that setting. A step on
// many (a file, a section's variable) is replayed with the loader's own readers into two scratch
// records: one zero, one holding a marker in every setting. A setting the step wrote differs from
// zero in the first or from the marker in the second, so even a file that writes a value equal to
// the one before it, or writes zero, is seen.
//
//   config::Config record;
//   tools::SourceTracker tracker(record, path);
//   if (config::Load(record, path, &tracker).ok()) {
//     for (const tools::Setting& s : tracker.Settings()) ...  // s.keys {"gRpc", "Addr"}, s.source
//   }
//
// Thread-safety: one tracker belongs to one load on one thread.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commons/config/config.h"
#include "commons/config/observer.h"
#include "config/config.h"

namespace morvalen::tools {

struct Source {
  enum class Kind { kNone, kFile, kCompanion, kExample, kEnvironment, kDefault };
  Kind kind = Kind::kNone;
  std::string name;  // the file or the variable; empty for a default and for none
};

// One setting: a field of the record that is not itself a record.
struct Setting {
  std::vector<std::string> keys;  // its path in config.json: {"websocket", "PongTimeout"}
  nlohmann::ordered_json value;
  Source source;
};

class SourceTracker : public commons::config::LoadObserver {
 public:
  // `record` is the record being loaded from `path`; it must outlive the tracker.
  SourceTracker(config::Config& record, std::string path);

  void FileDecoded(const std::string& file) override;
  void EnvironmentApplied(const commons::config::FieldInfo& field, commons::config::Slot value,
                          const std::string& variable) override;
  void DefaultApplied(const commons::config::FieldInfo& field,
                      commons::config::Slot value) override;

  // The files decoded, in decoding order.
  const std::vector<std::string>& files() const { return files_; }
  // After a successful load: every setting in field order, with its value and its source.
  std::vector<Setting> Settings() const;

 private:
  struct Step {
    Source source;
    size_t node;
    std::string text;  // what was decoded, for environment variables and defaults
  };

  std::vector<size_t> writtenBy(const Step& step) const;
  void note(const commons::config::Slot& value, Source source, std::string text);

  config::Config& record_;
  std::string path_;
  commons::config::Configurator loader_;
  std::vector<std::string> files_;
  std::vector<Step> steps_;
};

// A value in place as JSON: text, truth values and numbers as such, lists as arrays, records as
// objects keyed like config.json, an absent reference as null.
nlohmann::ordered_json ValueAsJson(commons::config::Slot value);

// What the tool prints: {"environment": ..., "files": [...], "settings": {section: {field:
// {"value": ..., "source": "file"|"companion"|"example"|"environment"|"default"|"none",
//  "file" or "variable": ...}}}}.
nlohmann::ordered_json Report(const std::string& environment, const std::vector<std::string>& files,
                              const std::vector<Setting>& settings);

// The report as text for a reader: sections indented, each setting on one line of its own.
std::string ReportText(const nlohmann::ordered_json& report);

}  // namespace morvalen::tools

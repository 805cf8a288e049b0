/*
 * Flattens a configuration record into a list of nodes in field order and uses the index in that
 * list to name a field across records. While a load runs, the observer methods append steps, each
 * with a source and a node index. Settings() then replays the steps in order to find the last one
 * that wrote each setting. Report() turns the result into a JSON tree and ReportText() lays it out
 * for reading. The indices hold only because every list comes from the same record type through
 * the same walk.
 */
#include "tools/config_sources.h"

#include <cstdint>
#include <utility>

#include "commons/config/process.h"
#include "commons/config/yaml_reader.h"
#include "config/record_fields.h"

namespace morvalen::tools {

namespace {

using commons::config::FieldInfo;
using commons::config::Kind;
using commons::config::Slot;
using nlohmann::ordered_json;

// A record or a setting of a record, in field order; a record's nodes follow it up to `end`.
struct Node {
  Slot slot;
  std::vector<std::string> keys;
  // One past the last node inside this one: a record at index 3 holding two plain settings has end
  // 6, and a setting at index 4 has end 5.
  size_t end = 0;
};

bool IsSetting(const Node& node) { return node.slot.type->kind != Kind::kRecord; }

// The key of a field in config.json; an embedded record without a key of its own has none: its
// fields belong to the enclosing record.
bool KeyOf(const FieldInfo& field, std::string* key) {
  const std::string& json = field.tag.Get("json");
  if (field.embedded && json.empty()) return false;
  *key = json.empty() ? field.name : json;
  return true;
}

void Walk(Slot slot, std::vector<std::string> keys, std::vector<Node>& out) {
  // An index, not a reference, because the recursive calls grow the vector and may move its
  // elements.
  const size_t at = out.size();
  out.push_back(Node{slot, keys});
  if (slot.type->kind == Kind::kRecord) {
    for (const FieldInfo& field : slot.type->fields()) {
      std::vector<std::string> inner = keys;
      // Without a key of its own the field passes on the enclosing path unchanged, so its members
      // appear one level higher.
      if (std::string key; KeyOf(field, &key)) inner.push_back(std::move(key));
      Walk(Slot{field.access(slot.value), field.type}, std::move(inner), out);
    }
  }
  out[at].end = out.size();
}

// The same record type always gives the same nodes in the same order, so node i of a scratch
// record is the same field as node i of the loaded one.
std::vector<Node> NodesOf(config::Config& record) {
  std::vector<Node> nodes;
  Walk(commons::config::SlotOf(record), {}, nodes);
  return nodes;
}

// A value that no configuration writes by accident: the marker of the second scratch record.
void SetMarker(Slot slot) {
  // The marker must differ from the zero value of its kind, or a step that writes zero would go
  // unnoticed. Records get none, since their settings have nodes of their own.
  const commons::config::TypeInfo& type = *slot.type;
  switch (type.kind) {
    case Kind::kText:
      type.assign(slot.value, std::string("\x7f(not written by this step)"));
      break;
    case Kind::kBool:
      type.assign(slot.value, true);
      break;
    case Kind::kInt8:
    case Kind::kInt16:
    case Kind::kInt32:
    case Kind::kInt64:
      type.assign(slot.value, int64_t{1});
      break;
    case Kind::kUint8:
    case Kind::kUint16:
    case Kind::kUint32:
    case Kind::kUint64:
      type.assign(slot.value, uint64_t{1});
      break;
    case Kind::kDouble:
      type.assign(slot.value, 1.0);
      break;
    case Kind::kList:
      // One element is enough to tell the list from an empty one.
      type.resize(slot.value, 1);
      break;
    case Kind::kReference:
      type.emplace(slot.value);
      break;
    case Kind::kRecord:
      break;
  }
}

// The slot's pointer carries no type, so T must be the exact type that the slot's kind stands for.
template <class T>
ordered_json Read(Slot slot) {
  return *static_cast<const T*>(slot.value);
}

std::string Compact(const ordered_json& value) {
  // An indent of -1 keeps everything on one line, and the replace handler turns invalid UTF-8 into
  // U+FFFD where the default would throw.
  return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

void AppendText(const ordered_json& value, const std::string& indent, std::string& out) {
  // An object with a "source" member is taken for a setting's entry and stays on one line, as do
  // plain values, arrays and empty objects. Other objects are opened up with two more spaces of
  // indent per level.
  if (!value.is_object() || value.empty() || value.contains("source")) {
    out += Compact(value);
    return;
  }
  const std::string inner = indent + "  ";
  out += "{\n";
  size_t left = value.size();
  for (const auto& [key, member] : value.items()) {
    out += inner + Compact(key) + ": ";
    AppendText(member, inner, out);
    // Counts down the members so that the last one gets no comma, which JSON forbids there.
    out += --left == 0 ? "\n" : ",\n";
  }
  out += indent + "}";
}

const char* KindText(Source::Kind kind) {
  switch (kind) {
    case Source::Kind::kFile:
      return "file";
    case Source::Kind::kCompanion:
      return "companion";
    case Source::Kind::kExample:
      return "example";
    case Source::Kind::kEnvironment:
      return "environment";
    case Source::Kind::kDefault:
      return "default";
    case Source::Kind::kNone:
      break;
  }
  return "none";
}

}  // namespace

// Recurses through lists, references and records, and copies the values, so the result does not
// depend on the record afterwards.
ordered_json ValueAsJson(Slot slot) {
  const commons::config::TypeInfo& type = *slot.type;
  switch (type.kind) {
    case Kind::kText:
      return Read<std::string>(slot);
    case Kind::kBool:
      return Read<bool>(slot);
    case Kind::kInt8:
      return Read<int8_t>(slot);
    case Kind::kInt16:
      return Read<int16_t>(slot);
    case Kind::kInt32:
      return Read<int32_t>(slot);
    case Kind::kInt64:
      return Read<int64_t>(slot);
    case Kind::kUint8:
      return Read<uint8_t>(slot);
    case Kind::kUint16:
      return Read<uint16_t>(slot);
    case Kind::kUint32:
      return Read<uint32_t>(slot);
    case Kind::kUint64:
      return Read<uint64_t>(slot);
    case Kind::kDouble:
      return Read<double>(slot);
    case Kind::kList: {
      ordered_json items = ordered_json::array();
      const size_t size = type.size(slot.value);
      for (size_t i = 0; i < size; ++i) {
        items.push_back(ValueAsJson(Slot{type.at(slot.value, i), &type.element()}));
      }
      return items;
    }
    case Kind::kReference: {
      void* target = type.deref(slot.value);
      return target == nullptr ? ordered_json() : ValueAsJson(Slot{target, &type.element()});
    }
    case Kind::kRecord: {
      ordered_json object = ordered_json::object();
      for (const FieldInfo& field : type.fields()) {
        ordered_json value = ValueAsJson(Slot{field.access(slot.value), field.type});
        if (std::string key; KeyOf(field, &key)) {
          object[key] = std::move(value);
        } else {
          // An embedded record without a key has its members merged into the enclosing object,
          // matching the paths that Walk() builds. On an equal key the later field wins.
          object.update(value);
        }
      }
      return object;
    }
  }
  return ordered_json();
}

SourceTracker::SourceTracker(config::Config& record, std::string path)
    : record_(record), path_(std::move(path)) {}

void SourceTracker::FileDecoded(const std::string& file) {
  Source source{Source::Kind::kCompanion, file};
  // The main path is compared first, then the example file's name is looked up for that path. A
  // file matching neither counts as a companion.
  if (file == path_) {
    source.kind = Source::Kind::kFile;
  } else if (Result<std::string> example =
                 loader_.getConfigurationFileWithENVPrefix(path_, "example");
             example.ok() && *example == file) {
    source.kind = Source::Kind::kExample;
  }
  files_.push_back(file);
  // Node 0 is the whole record, because a file may set fields anywhere in it.
  steps_.push_back(Step{std::move(source), 0, ""});
}

void SourceTracker::EnvironmentApplied(const FieldInfo&, Slot value, const std::string& variable) {
  // The variable's text is stored now, so that the replay decodes the noted text and does not read
  // the environment again.
  note(value, Source{Source::Kind::kEnvironment, variable},
       commons::config::LookupEnv(variable).value_or(""));
}

void SourceTracker::DefaultApplied(const FieldInfo& field, Slot value) {
  note(value, Source{Source::Kind::kDefault, ""}, field.tag.Get("default"));
}

// Finds the node for a slot of the loaded record and appends a step for it. A slot that matches no
// node leaves no step.
void SourceTracker::note(const Slot& value, Source source, std::string text) {
  const std::vector<Node> nodes = NodesOf(record_);
  for (size_t i = 0; i < nodes.size(); ++i) {
    // A field and the first field inside it share an address, but not a type.
    if (nodes[i].slot.value == value.value && nodes[i].slot.type == value.type) {
      steps_.push_back(Step{std::move(source), i, std::move(text)});
      return;
    }
  }
}

// Returns the indices of the settings the step wrote. A step on a single setting needs no replay;
// for a record, the step is decoded into two scratch records and the settings inside it are
// compared one by one.
std::vector<size_t> SourceTracker::writtenBy(const Step& step) const {
  const std::vector<Node> nodes = NodesOf(record_);
  if (IsSetting(nodes[step.node])) return {step.node};
  config::Config zero;
  config::Config marked;
  // Holds the markers untouched, as the reference for what `marked` contained before the replay.
  config::Config marker;
  const std::vector<Node> zero_nodes = NodesOf(zero);
  const std::vector<Node> marked_nodes = NodesOf(marked);
  const std::vector<Node> marker_nodes = NodesOf(marker);
  const size_t first = step.node;
  const size_t end = nodes[first].end;
  // The range covers the step's record and what is nested in it, so settings outside it are never
  // reported as written.
  for (size_t i = first; i < end; ++i) {
    if (!IsSetting(nodes[i])) continue;
    SetMarker(marked_nodes[i].slot);
    SetMarker(marker_nodes[i].slot);
  }
  // The real load succeeded with the same input, so the replays do too.
  for (const Slot& target : {zero_nodes[first].slot, marked_nodes[first].slot}) {
    if (step.source.kind == Source::Kind::kFile || step.source.kind == Source::Kind::kCompanion ||
        step.source.kind == Source::Kind::kExample) {
      (void)loader_.processFile(target, step.source.name);
    } else {
      (void)commons::config::DecodeYaml(step.text, target, step.source.name);
    }
  }
  std::vector<size_t> written;
  for (size_t i = first; i < end; ++i) {
    if (!IsSetting(nodes[i])) continue;
    const Slot& z = zero_nodes[i].slot;
    // Either test alone would miss a case. For a bool the marker is true: a step writing true
    // shows up as non-zero in the first record but equals the marker in the second, while one
    // writing false leaves the first at zero and changes the second.
    if (!z.type->is_zero(z.value) ||
        ValueAsJson(marked_nodes[i].slot) != ValueAsJson(marker_nodes[i].slot)) {
      written.push_back(i);
    }
  }
  return written;
}

std::vector<Setting> SourceTracker::Settings() const {
  const std::vector<Node> nodes = NodesOf(record_);
  std::vector<Source> sources(nodes.size());
  for (const Step& step : steps_) {
    // Steps are replayed in the order they happened, so a later writer replaces an earlier one. A
    // setting that no step wrote keeps the default kNone.
    for (size_t i : writtenBy(step)) sources[i] = step.source;
  }
  std::vector<Setting> settings;
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (!IsSetting(nodes[i])) continue;
    settings.push_back(Setting{nodes[i].keys, ValueAsJson(nodes[i].slot), sources[i]});
  }
  return settings;
}

ordered_json Report(const std::string& environment, const std::vector<std::string>& files,
                    const std::vector<Setting>& settings) {
  ordered_json tree = ordered_json::object();
  for (const Setting& setting : settings) {
    ordered_json entry = {{"value", setting.value}, {"source", KindText(setting.source.kind)}};
    switch (setting.source.kind) {
      case Source::Kind::kFile:
      case Source::Kind::kCompanion:
      case Source::Kind::kExample:
        entry["file"] = setting.source.name;
        break;
      case Source::Kind::kEnvironment:
        entry["variable"] = setting.source.name;
        break;
      case Source::Kind::kDefault:
      case Source::Kind::kNone:
        break;
    }
    ordered_json* at = &tree;
    // Walks down all keys but the last, creating missing objects on the way: {"websocket",
    // "PongTimeout"} ends at tree["websocket"], and the entry goes in under "PongTimeout". The key
    // list must not be empty.
    for (size_t i = 0; i + 1 < setting.keys.size(); ++i) at = &(*at)[setting.keys[i]];
    (*at)[setting.keys.back()] = std::move(entry);
  }
  // A brace list made up of pairs that start with a string becomes a JSON object, here with its
  // keys in the order written.
  return ordered_json{{"environment", environment}, {"files", files}, {"settings", tree}};
}

std::string ReportText(const ordered_json& report) {
  std::string out;
  AppendText(report, "", out);
  return out + "\n";
}

}  // namespace morvalen::tools

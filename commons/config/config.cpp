/*
 * Fills a described record in two passes: LoadSlot settles the list of files and decodes them one
 * over another, then processTags walks the fields for environment variables, defaults and required
 * checks. The walk is a recursion: processRecord calls processField for each field, processField
 * sets the value and passes it to descend, and descend calls processRecord for the records it
 * finds inside, one depth further. Everything is written through a Slot, a value's address paired
 * with its TypeInfo, so the same code serves any described type. The first error ends the load and
 * nothing is rolled back, so a failed load can leave the record partly filled.
 */
#include "commons/config/config.h"

#include <cstdio>
#include <string_view>

#include "commons/ascii.h"
#include "commons/config/decode.h"
#include "commons/config/files.h"
#include "commons/config/json_reader.h"
#include "commons/config/text.h"
#include "commons/config/toml_reader.h"
#include "commons/config/yaml_reader.h"

namespace morvalen::commons::config {

namespace {

// The slashes on both sides make this match a whole directory name: "/srv/_test/run" contains it,
// "/srv/my_test/run" does not.
constexpr std::string_view kTestProgramMark = "/_test/";

// The not-found messages belong to the user at the terminal, not to the service's log.
void PrintLine(const std::string& line) {
  // Adds no line end of its own; the callers put it in the text. The flush shows the message at
  // once even when standard output is a pipe and therefore buffered.
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// {"Configurator", "Items", "2"} and "Value" give "Configurator_Items_2_Value"; with no prefixes
// the bare field name remains.
std::string JoinNames(const std::vector<std::string>& prefixes, const std::string& name) {
  std::string joined;
  for (const std::string& prefix : prefixes) joined += prefix + "_";
  return joined + name;
}

bool EndsWith(std::string_view text, std::string_view suffix) { return text.ends_with(suffix); }

}  // namespace

// The whole file list is settled before the first decode, so a name that turns out to be a
// directory fails the load while the record is still untouched. The tag pass has to come after the
// files, because it takes a field that is still zero as one that nobody has set.
Error Configurator::LoadSlot(Slot record, const std::vector<std::string>& files) const {
  Result<std::vector<std::string>> found = getConfigurationFiles(files);
  if (!found.ok()) return found.error();
  for (const std::string& file : *found) {
    Error err = processFile(record, file);
    if (!err.ok()) return err;
    // Reported only after the decode succeeded, so the observer never hears of the file that ended
    // the load.
    noteFile(file);
  }
  const std::string prefix = getENVPrefix();
  if (prefix == "-") return processTags(record, {});
  return processTags(record, {prefix});
}

std::string Configurator::GetEnvironment() const {
  if (!Environment.empty()) return Environment;
  if (std::optional<std::string> env = LookupEnv("CONFIGURATOR_ENV")) return *env;
  if (GetProgramPath().find(kTestProgramMark) != std::string::npos) return "test";
  return "development";
}

Result<std::vector<std::string>> Configurator::getConfigurationFiles(
    const std::vector<std::string>& files) const {
  const std::string environment = GetEnvironment();
  std::vector<std::string> result;
  // Adds `path` when it is a regular file; true when it did.
  const auto add = [&result](const std::string& path) -> Result<bool> {
    Result<bool> found = FindRegularFile(path);
    if (found.ok() && *found) result.push_back(path);
    return found;
  };
  // Later decodes overwrite earlier ones, hence the reverse walk. With {a.json, b.json} in
  // "development" and all files present, the order is b.json, b.development.json, a.json,
  // a.development.json, so a.development.json wins.
  for (auto it = files.rbegin(); it != files.rend(); ++it) {
    const std::string& file = *it;
    const Result<bool> own = add(file);
    if (!own.ok()) return own.error();
    const Result<bool> companion = add(companionName(file, environment));
    if (!companion.ok()) return companion.error();
    // Either one is enough: a companion without its base file is accepted silently, and the
    // example is looked for only when both are absent.
    if (*own || *companion) continue;
    const std::string example = companionName(file, "example");
    const Result<bool> example_found = add(example);
    if (!example_found.ok()) return example_found.error();
    if (*example_found) {
      PrintLine("Failed to find configuration " + file + ", using example file " + example + "\n");
    } else {
      // A missing file is reported but is no error; the result may even be empty, and the load
      // then goes on with the environment and the defaults alone.
      PrintLine("Failed to find configuration " + file + "\n");
    }
  }
  return result;
}

Result<std::string> Configurator::getConfigurationFileWithENVPrefix(
    const std::string& file, const std::string& environment) const {
  std::string companion = companionName(file, environment);
  const Result<bool> found = FindRegularFile(companion);
  if (!found.ok()) return found.error();
  if (*found) return companion;
  return Error::New("failed to find file " + companion);
}

std::string Configurator::companionName(const std::string& file, const std::string& environment) {
  const size_t slash = file.rfind('/');
  const size_t base = slash == std::string::npos ? 0 : slash + 1;
  const size_t dot = file.rfind('.');
  // A dot counts only within the last path component. "conf.d/app" has its dot at 4 and its base
  // at 7, so it becomes "conf.d/app.development", not "conf.development.d/app".
  if (dot != std::string::npos && dot >= base) {
    return file.substr(0, dot) + "." + environment + file.substr(dot);
  }
  return file + "." + environment;
}

Error Configurator::processFile(Slot record, const std::string& file) const {
  Result<std::string> content = ReadWholeFile(file);
  if (!content.ok()) return content.error();
  // The endings are compared with case, so "app.YAML" takes the trial path below. A known ending
  // commits to its reader, whose own error is returned without trying another.
  if (EndsWith(file, ".yaml") || EndsWith(file, ".yml")) return DecodeYaml(*content, record, file);
  if (EndsWith(file, ".toml")) return DecodeToml(*content, record, file);
  if (EndsWith(file, ".json")) return DecodeJson(*content, record, file);
  // Each attempt writes into the same record, so a failed one may leave what it set before failing.
  if (DecodeToml(*content, record, file).ok()) return Error();
  if (DecodeJson(*content, record, file).ok()) return Error();
  if (DecodeYaml(*content, record, file).ok()) return Error();
  return Error::New("failed to decode config");
}

std::string Configurator::getENVPrefix() const {
  if (!ENVPrefix.empty()) return ENVPrefix;
  if (std::optional<std::string> prefix = LookupEnv("CONFIGURATOR_ENV_PREFIX")) return *prefix;
  return "Configurator";
}

Error Configurator::processTags(Slot record, const std::vector<std::string>& prefixes) const {
  Slot target = record;
  // Follows a single reference, unlike descend, which follows a chain of them. An empty reference
  // is an error here but is simply skipped for a field, since without an outer record there is
  // nothing to fill.
  if (target.type->kind == Kind::kReference) {
    void* referred = target.type->deref(target.value);
    if (referred == nullptr) return Error::New("invalid config, should be struct");
    target = Slot{referred, &target.type->element()};
  }
  if (target.type->kind != Kind::kRecord) return Error::New("invalid config, should be struct");
  return processRecord(target.value, *target.type, prefixes, 0);
}

std::vector<std::string> Configurator::getPrefixForStruct(const std::vector<std::string>& prefixes,
                                                          const FieldInfo& field) {
  // Both conditions are needed to leave the name out; the inner fields then share the outer
  // record's variable names, as if declared there.
  if (field.embedded && field.tag.Get("anonymous") == "true") return prefixes;
  std::vector<std::string> result = prefixes;
  result.push_back(field.name);
  return result;
}

// Data nests only as deep as the readers allow, but a `default` on a reference to the record's own
// type would create a new level on every step; the depth limit ends that.
Error Configurator::processRecord(void* record, const TypeInfo& type,
                                  const std::vector<std::string>& prefixes, int depth) const {
  // The outermost record has depth 0, so depths up to and including kMaxDepth pass.
  if (depth > kMaxDepth) {
    return Error::New("invalid config, records nested deeper than " + std::to_string(kMaxDepth) +
                      " levels");
  }
  for (const FieldInfo& field : type.fields()) {
    Error err = processField(record, field, prefixes, depth);
    if (!err.ok()) return err;
  }
  return Error();
}

Error Configurator::processField(void* record, const FieldInfo& field,
                                 const std::vector<std::string>& prefixes, int depth) const {
  const Slot value{field.access(record), field.type};
  std::vector<std::string> names;
  if (const std::string& env = field.tag.Get("env"); !env.empty()) {
    // An `env` entry replaces the derived names altogether, and no prefix is put before it.
    names = {env};
  } else {
    const std::string joined = JoinNames(prefixes, field.name);
    names = {joined, ascii::ToUpper(joined)};
  }
  // The first name that is set wins: Configurator_Timeout hides CONFIGURATOR_TIMEOUT. If its text
  // does not decode, the load fails instead of trying the next name or the default.
  for (const std::string& name : names) {
    const std::optional<std::string> text = LookupEnv(name);
    if (!text) continue;
    Error err = DecodeYaml(*text, value, name);
    if (!err.ok()) return err;
    noteEnvironment(field, value, name);
    break;
  }
  // Judged by the value alone: a 0 written in a file looks the same as no entry, so with a default
  // of 10 the field ends up as 10. A field with a default never reaches the `required` check.
  if (value.type->is_zero(value.value)) {
    if (const std::string& text = field.tag.Get("default"); !text.empty()) {
      Error err = DecodeYaml(text, value, "default of " + field.name);
      if (!err.ok()) return err;
      noteDefault(field, value);
    } else if (field.tag.Get("required") == "true") {
      return Error::New(field.name + " is required, but blank");
    }
  }
  // Comes last so that a record or list just created by a variable or a default is walked too.
  return descend(value, field, prefixes, depth);
}

// Follows references to what they refer to. Lists of references to records are followed as well,
// so their elements get the pass like elements held by value.
Error Configurator::descend(Slot value, const FieldInfo& field,
                            const std::vector<std::string>& prefixes, int depth) const {
  const auto through_references = [](Slot slot) -> std::optional<Slot> {
    while (slot.type->kind == Kind::kReference) {
      void* referred = slot.type->deref(slot.value);
      if (referred == nullptr) return std::nullopt;
      slot = Slot{referred, &slot.type->element()};
    }
    return slot;
  };
  const std::optional<Slot> target = through_references(value);
  // An empty reference ends the walk without error, so required fields of a record that is absent
  // are not asked for.
  if (!target) return Error();
  if (target->type->kind == Kind::kRecord) {
    return processRecord(target->value, *target->type, getPrefixForStruct(prefixes, field),
                         depth + 1);
  }
  if (target->type->kind != Kind::kList) return Error();
  const TypeInfo& element = target->type->element();
  const size_t size = target->type->size(target->value);
  for (size_t i = 0; i < size; ++i) {
    const std::optional<Slot> item =
        through_references(Slot{target->type->at(target->value, i), &element});
    // Empty references and elements that are not records, lists within lists included, are passed
    // over. They still count, so the third element is always named with 2.
    if (!item || item->type->kind != Kind::kRecord) continue;
    std::vector<std::string> item_prefixes = getPrefixForStruct(prefixes, field);
    item_prefixes.push_back(std::to_string(i));
    Error err = processRecord(item->value, *item->type, item_prefixes, depth + 1);
    if (!err.ok()) return err;
  }
  return Error();
}

void Configurator::noteFile(const std::string& file) const {
  if (observer_ != nullptr) observer_->FileDecoded(file);
}

void Configurator::noteEnvironment(const FieldInfo& field, Slot value,
                                   const std::string& variable) const {
  if (observer_ != nullptr) observer_->EnvironmentApplied(field, value, variable);
}

void Configurator::noteDefault(const FieldInfo& field, Slot value) const {
  if (observer_ != nullptr) observer_->DefaultApplied(field, value);
}

}  // namespace morvalen::commons::config

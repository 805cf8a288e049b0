// The keys under which the file readers find a record's fields. JSON and TOML take an embedded
// record's fields as the enclosing record's own (unless the embedded field has its own key) and
// fall back to a comparison without regard to letter case; YAML keys are exact, lower-case field
// names by default, and an embedded record stays a field of its own unless marked "inline".
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "commons/config/fields.h"

namespace morvalen::commons::config {

enum class KeyStyle { kJson, kToml, kYaml };

struct KeyedField {
  std::string key;
  std::string folded;                  // FoldKey(key)
  std::vector<const FieldInfo*> path;  // through embedded or inline records down to the field
};

class RecordKeys {
 public:
  RecordKeys(const TypeInfo& record, KeyStyle style);

  // JSON and TOML: the field whose key equals `key`, else the first in declaration order whose key
  // matches without regard to letter case; nullptr when none does.
  const KeyedField* MatchLoose(std::string_view key) const;
  // YAML: the field whose key equals `key`; nullptr when none does.
  const KeyedField* MatchExact(std::string_view key) const;

  // The matched field inside `record`.
  static Slot Resolve(void* record, const KeyedField& field);

 private:
  std::vector<KeyedField> fields_;
};

// The key tables of one decoding run, built once per record type.
class KeyCache {
 public:
  explicit KeyCache(KeyStyle style) : style_(style) {}
  const RecordKeys& For(const TypeInfo& record);

 private:
  KeyStyle style_;
  std::map<const TypeInfo*, std::unique_ptr<RecordKeys>> tables_;
};

}  // namespace morvalen::commons::config

#include "commons/config/field_keys.h"

#include <cstddef>

#include "commons/ascii.h"
#include "commons/config/text.h"

namespace morvalen::commons::config {

namespace {

struct Candidate {
  KeyedField field;
  size_t depth;
  bool explicit_key;
};

const char* TagKey(KeyStyle style) {
  switch (style) {
    case KeyStyle::kJson:
      return "json";
    case KeyStyle::kToml:
      return "toml";
    case KeyStyle::kYaml:
      return "yaml";
  }
  return "";
}

// Whether the reader takes this record field's fields as the enclosing record's own.
bool Flattens(const FieldInfo& field, std::string_view entry, KeyStyle style) {
  if (field.type->kind != Kind::kRecord) return false;
  if (style == KeyStyle::kYaml) return TagHasFlag(entry, "inline");
  return field.embedded && TagKeyName(entry).empty();
}

// Records nest by value only finitely, so this walk over embedded records is bounded by the
// program's own types.
void Collect(const TypeInfo& record, KeyStyle style, std::vector<const FieldInfo*>& path,
             std::vector<Candidate>& out) {
  for (const FieldInfo& field : record.fields()) {
    const std::string& entry = field.tag.Get(TagKey(style));
    if (entry == "-") continue;
    path.push_back(&field);
    if (Flattens(field, entry, style)) {
      Collect(*field.type, style, path, out);
    } else {
      const std::string_view name = TagKeyName(entry);
      std::string key(name);
      if (key.empty()) key = style == KeyStyle::kYaml ? ascii::ToLower(field.name) : field.name;
      std::string folded = FoldKey(key);
      out.push_back(
          {KeyedField{std::move(key), std::move(folded), path}, path.size(), !name.empty()});
    }
    path.pop_back();
  }
}

// Of several fields under one key, the shallowest wins; among equally shallow ones the one with an
// explicit key wins if it is alone, otherwise the key is ambiguous and names no field.
bool Dominates(const Candidate& c, const std::vector<Candidate>& all) {
  size_t shallowest = c.depth;
  for (const Candidate& other : all) {
    if (other.field.key == c.field.key && other.depth < shallowest) shallowest = other.depth;
  }
  if (c.depth != shallowest) return false;
  size_t rivals = 0;
  size_t explicit_rivals = 0;
  for (const Candidate& other : all) {
    if (other.field.key != c.field.key || other.depth != shallowest) continue;
    ++rivals;
    if (other.explicit_key) ++explicit_rivals;
  }
  if (rivals == 1) return true;
  return c.explicit_key && explicit_rivals == 1;
}

}  // namespace

RecordKeys::RecordKeys(const TypeInfo& record, KeyStyle style) {
  std::vector<Candidate> candidates;
  std::vector<const FieldInfo*> path;
  Collect(record, style, path, candidates);
  for (const Candidate& c : candidates) {
    if (Dominates(c, candidates)) fields_.push_back(c.field);
  }
}

const KeyedField* RecordKeys::MatchLoose(std::string_view key) const {
  if (const KeyedField* exact = MatchExact(key)) return exact;
  const std::string folded = FoldKey(key);
  for (const KeyedField& field : fields_) {
    if (field.folded == folded) return &field;
  }
  return nullptr;
}

const KeyedField* RecordKeys::MatchExact(std::string_view key) const {
  for (const KeyedField& field : fields_) {
    if (field.key == key) return &field;
  }
  return nullptr;
}

Slot RecordKeys::Resolve(void* record, const KeyedField& field) {
  void* value = record;
  for (const FieldInfo* step : field.path) value = step->access(value);
  return Slot{value, field.path.back()->type};
}

const RecordKeys& KeyCache::For(const TypeInfo& record) {
  std::unique_ptr<RecordKeys>& table = tables_[&record];
  if (!table) table = std::make_unique<RecordKeys>(record, style_);
  return *table;
}

}  // namespace morvalen::commons::config

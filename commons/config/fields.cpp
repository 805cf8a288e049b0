#include "commons/config/fields.h"

namespace morvalen::commons::config {

const std::string& Tag::Get(std::string_view key) const {
  static const std::string kAbsent;
  for (const auto& [entry_key, text] : entries_) {
    if (entry_key == key) return text;
  }
  return kAbsent;
}

namespace detail {

// Records nest by value only a finite number of times (a record cannot hold itself by value), and
// references end the walk, so these never recurse without bound.
bool RecordIsZero(const FieldList& fields, const void* value) {
  for (const FieldInfo& field : fields) {
    const void* member = field.access(const_cast<void*>(value));
    if (!field.type->is_zero(member)) return false;
  }
  return true;
}

void RecordSetZero(const FieldList& fields, void* value) {
  for (const FieldInfo& field : fields) field.type->set_zero(field.access(value));
}

const char* KindName(Kind kind) {
  switch (kind) {
    case Kind::kText:
      return "text";
    case Kind::kBool:
      return "bool";
    case Kind::kInt8:
      return "int8";
    case Kind::kInt16:
      return "int16";
    case Kind::kInt32:
      return "int32";
    case Kind::kInt64:
      return "int64";
    case Kind::kUint8:
      return "uint8";
    case Kind::kUint16:
      return "uint16";
    case Kind::kUint32:
      return "uint32";
    case Kind::kUint64:
      return "uint64";
    case Kind::kDouble:
      return "double";
    case Kind::kRecord:
      return "record";
    case Kind::kReference:
      return "reference";
    case Kind::kList:
      return "list";
  }
  return "value";
}

}  // namespace detail
}  // namespace morvalen::commons::config

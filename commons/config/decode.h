// What the three readers share when they put a parsed value into a field: the walk of a parsed
// document into a slot, the nesting limit, the integer ranges of the kinds and the names of types
// in error texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "commons/config/field_keys.h"
#include "commons/config/fields.h"
#include "commons/error.h"

namespace morvalen::commons::config {

// Deeper input than this is refused rather than walked, so that no reader, and no walk of ours,
// recurses without bound on hostile input.
constexpr int kMaxDepth = 512;

bool IsInteger(Kind kind);
bool IsSignedInteger(Kind kind);

// Writes the whole number (-1)^negative * magnitude into an integer or double slot; false when it
// does not fit the field. -0 fits every field; a reader that refuses it must say so itself.
bool AssignWhole(Slot slot, bool negative, uint64_t magnitude);

// Writes `value` cut toward zero into an integer slot; false when it is not finite or the cut value
// does not fit the field.
bool AssignTruncated(Slot slot, double value);

// The name of a slot's type for error texts, looking through references.
std::string TypeName(const TypeInfo& type);

// "<path> of type <type>" for error texts, or the type's name alone at the top of the input.
std::string Target(const std::string& path, const TypeInfo& type);

// The walk of one parsed document into a slot: the slot's kind picks the step, references are
// made present, records and lists recurse with the path of error texts and the nesting depth, and
// the reader decides what is particular to its format. A reader derives from
// TreeDecoder<Reader, Node> and provides, for its parsed node type:
//
//   std::optional<Error> Settle(const Node&, Slot);  // before the kind is looked at: null values,
//                                                    // budgets; a value ends the step with it
//   bool IsRecord(const Node&); bool IsList(const Node&); size_t ListSize(const Node&);
//   template <class Visit> Error ForEachMember(const Node&, Visit);  // visit(key, value) -> Error
//   template <class Visit> Error ForEachItem(const Node&, Visit);    // visit(index, item) -> Error
//   void PrepareList(Slot);                     // before the list is sized
//   Error DecodeText(const Node&, Slot, path), DecodeTruth(...), DecodeNumber(...);
//   Error Mismatch(const Node&, Slot, path);    // the node does not fit the slot
//   static constexpr bool kExactKeys;           // keys match exactly, or else without regard to
//   case
//
// The visits stop at the first error.
template <class Reader, class Node>
class TreeDecoder {
 public:
  Error Fail(const std::string& text) const { return Error::New(prefix_ + text); }

  Error Decode(const Node& node, Slot slot, const std::string& path, int depth) {
    if (depth > kMaxDepth) return Fail("nesting deeper than " + std::to_string(kMaxDepth));
    if (std::optional<Error> settled = reader().Settle(node, slot)) return *std::move(settled);
    switch (slot.type->kind) {
      case Kind::kReference:
        return Decode(node, Slot{slot.type->emplace(slot.value), &slot.type->element()}, path,
                      depth);
      case Kind::kRecord:
        return DecodeRecord(node, slot, path, depth);
      case Kind::kList:
        return DecodeList(node, slot, path, depth);
      case Kind::kText:
        return reader().DecodeText(node, slot, path);
      case Kind::kBool:
        return reader().DecodeTruth(node, slot, path);
      default:
        return reader().DecodeNumber(node, slot, path);
    }
  }

 protected:
  // Error texts start with "<format>: " and, when the text has a name, "<source>: ".
  TreeDecoder(std::string_view format, std::string_view source, KeyStyle style)
      : prefix_(std::string(format) + ": "), keys_(style) {
    if (!source.empty()) prefix_ += std::string(source) + ": ";
  }

 private:
  Reader& reader() { return static_cast<Reader&>(*this); }

  Error DecodeRecord(const Node& node, Slot slot, const std::string& path, int depth) {
    if (!reader().IsRecord(node)) return reader().Mismatch(node, slot, path);
    const RecordKeys& keys = keys_.For(*slot.type);
    return reader().ForEachMember(node, [&](std::string_view key, const Node& value) -> Error {
      const KeyedField* field = Reader::kExactKeys ? keys.MatchExact(key) : keys.MatchLoose(key);
      if (field == nullptr) return Error();
      const std::string inner = path.empty() ? std::string(key) : path + "." + std::string(key);
      return Decode(value, RecordKeys::Resolve(slot.value, *field), inner, depth + 1);
    });
  }

  // Elements already present are decoded into in place; the list ends with the input's length.
  Error DecodeList(const Node& node, Slot slot, const std::string& path, int depth) {
    if (!reader().IsList(node)) return reader().Mismatch(node, slot, path);
    reader().PrepareList(slot);
    slot.type->resize(slot.value, reader().ListSize(node));
    const TypeInfo& element = slot.type->element();
    return reader().ForEachItem(node, [&](size_t i, const Node& item) -> Error {
      return Decode(item, Slot{slot.type->at(slot.value, i), &element},
                    path + "[" + std::to_string(i) + "]", depth + 1);
    });
  }

  std::string prefix_;
  KeyCache keys_;
};

}  // namespace morvalen::commons::config

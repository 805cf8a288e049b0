// What the three readers share when they put a parsed value into a field: the nesting limit, the
// integer ranges of the kinds and the names of types in error texts.
#pragma once

#include <cstdint>
#include <string>

#include "commons/config/fields.h"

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

}  // namespace morvalen::commons::config

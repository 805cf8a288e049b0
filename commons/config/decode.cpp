/*
 * Fits parsed numbers into fields and names types for error texts. AssignTruncated reduces a
 * double to a sign and a magnitude and passes them to AssignWhole, which checks them against
 * RangeOf and writes through the type's assign. When either returns false, the slot has not been
 * touched.
 */
#include "commons/config/decode.h"

#include <cmath>
#include <limits>

namespace morvalen::commons::config {

namespace {

struct Range {
  int64_t min;   // signed kinds
  uint64_t max;  // both
};

Range RangeOf(Kind kind) {
  switch (kind) {
    case Kind::kInt8:
      return {INT8_MIN, INT8_MAX};
    case Kind::kInt16:
      return {INT16_MIN, INT16_MAX};
    case Kind::kInt32:
      return {INT32_MIN, INT32_MAX};
    case Kind::kInt64:
      return {INT64_MIN, INT64_MAX};
    case Kind::kUint8:
      return {0, UINT8_MAX};
    case Kind::kUint16:
      return {0, UINT16_MAX};
    case Kind::kUint32:
      return {0, UINT32_MAX};
    // Serves kUint64; AssignWhole turns away kinds that are not integers before it asks for a
    // range.
    default:
      return {0, UINT64_MAX};
  }
}

}  // namespace

// Both tests compare enumerator positions, so Kind must keep its integer kinds together, the
// signed ones first.
bool IsInteger(Kind kind) { return kind >= Kind::kInt8 && kind <= Kind::kUint64; }

bool IsSignedInteger(Kind kind) { return kind >= Kind::kInt8 && kind <= Kind::kInt64; }

bool AssignWhole(Slot slot, bool negative, uint64_t magnitude) {
  const Kind kind = slot.type->kind;
  if (kind == Kind::kDouble) {
    // Magnitudes above 2^53 may be rounded here, which is not reported as a misfit.
    const double value = static_cast<double>(magnitude);
    slot.type->assign(slot.value, negative ? -value : value);
    return true;
  }
  if (!IsInteger(kind)) return false;
  const Range range = RangeOf(kind);
  if (IsSignedInteger(kind)) {
    // The most negative value's magnitude is one more than the largest positive value.
    const uint64_t limit = negative ? range.max + 1 : range.max;
    if (magnitude > limit) return false;
    // Subtracting in unsigned arithmetic keeps the extreme case defined: for int64, magnitude 2^63
    // becomes -2^63, while negating a converted int64 would overflow.
    const int64_t value =
        negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
    slot.type->assign(slot.value, value);
    return true;
  }
  if (negative && magnitude != 0) return false;
  if (magnitude > range.max) return false;
  slot.type->assign(slot.value, magnitude);
  return true;
}

bool AssignTruncated(Slot slot, double value) {
  if (!std::isfinite(value)) return false;
  const double cut = std::trunc(value);
  // 2^64 and 2^63 are exact doubles; anything at or past them cannot be a uint64 or int64.
  constexpr double kTwo64 = 18446744073709551616.0;
  constexpr double kTwo63 = 9223372036854775808.0;
  // Must precede the casts, since converting an out-of-range double to an integer is undefined.
  // The field's own limit is checked later: for a uint8, 255.9 is cut to 255 and fits, 256.0 does
  // not.
  if (cut >= kTwo64 || cut < -kTwo63) return false;
  if (cut < 0) return AssignWhole(slot, true, static_cast<uint64_t>(-cut));
  return AssignWhole(slot, false, static_cast<uint64_t>(cut));
}

std::string TypeName(const TypeInfo& type) {
  const TypeInfo* current = &type;
  // References to references are legal but rare; a few steps are enough for a name.
  for (int i = 0; i < 8 && current->kind == Kind::kReference; ++i) current = &current->element();
  // The recursion names nested lists from the outside in, looking through references again at each
  // level.
  if (current->kind == Kind::kList) return "list of " + TypeName(current->element());
  return current->name;
}

std::string Target(const std::string& path, const TypeInfo& type) {
  return path.empty() ? TypeName(type) : path + " of type " + TypeName(type);
}

}  // namespace morvalen::commons::config

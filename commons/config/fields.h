// How the configuration loader sees a record. C++ has no reflection, so every record type that the
// loader fills describes its fields once, in declaration order, with a function found by
// argument-dependent lookup in the record's namespace:
//
//   commons::config::FieldList Describe(std::type_identity<ServerConfig>) {
//     using commons::config::Field;
//     return {Field("Addr", &ServerConfig::Addr, {{"required", "true"}}),
//             Field("Tls", &ServerConfig::Tls, {{"default", "false"}})};
//   }
//
// From the member types the loader derives each field's kind: text (std::string), truth value
// (bool), signed and unsigned integers of 8, 16, 32 and 64 bits, double, a described record, a
// reference (std::unique_ptr, std::shared_ptr or std::optional of any of these) or a list
// (std::vector of any of these). `type_identity` rather than a pointer keeps a derived record from
// silently borrowing its base's description.
//
// Zero values follow the loader's rules: empty text, 0, false, an absent reference, an empty list
// (a vector cannot tell "never set" from "set to no elements"), and for a record all described
// fields zero. Records are created value-initialised, so give them no non-zero member initialisers.
//
// Thread-safety: descriptions are built once, on first use, and read-only afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace morvalen::commons::config {

enum class Kind : uint8_t {
  kText,
  kBool,
  kInt8,
  kInt16,
  kInt32,
  kInt64,
  kUint8,
  kUint16,
  kUint32,
  kUint64,
  kDouble,
  kRecord,
  kReference,
  kList,
};

// A field's tag: entries of a key and a text, such as {"json", "pool"} or {"default", "60"}.
class Tag {
 public:
  Tag() = default;
  Tag(std::initializer_list<std::pair<std::string, std::string>> entries) : entries_(entries) {}

  // The entry's text; "" when the key is absent.
  const std::string& Get(std::string_view key) const;

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

struct TypeInfo;

struct FieldInfo {
  std::string name;  // for an embedded record: its type's name
  bool embedded = false;
  Tag tag;
  const TypeInfo* type = nullptr;
  std::function<void*(void*)> access;  // the field inside a record of the describing type
};

using FieldList = std::vector<FieldInfo>;

// A scalar on its way into a field, already checked against the field's kind and range.
using Scalar = std::variant<std::string, bool, int64_t, uint64_t, double>;

// What the loader can do with a value of one C++ type, reached through an untyped pointer.
struct TypeInfo {
  Kind kind;
  const char* name;  // for error texts: "text", "uint8", "record", ...
  bool (*is_zero)(const void* value);
  void (*set_zero)(void* value);
  // Scalars only.
  void (*assign)(void* value, Scalar scalar) = nullptr;
  // Records only.
  const FieldList& (*fields)() = nullptr;
  // References and lists: the type referred to or held.
  const TypeInfo& (*element)() = nullptr;
  // References only: the target or nullptr; emplace makes an absent reference present.
  void* (*deref)(void* value) = nullptr;
  void* (*emplace)(void* value) = nullptr;
  // Lists only; new elements are value-initialised.
  size_t (*size)(const void* value) = nullptr;
  void* (*at)(void* value, size_t index) = nullptr;
  void (*resize)(void* value, size_t size) = nullptr;
};

// A value in place together with its type.
struct Slot {
  void* value;
  const TypeInfo* type;
};

template <class T>
const TypeInfo& TypeOf();

namespace detail {

template <class T>
concept DescribedRecord = std::is_class_v<T> && requires {
  { Describe(std::type_identity<T>{}) } -> std::convertible_to<FieldList>;
};

template <class T>
struct IsReference : std::false_type {};
template <class T>
struct IsReference<std::unique_ptr<T>> : std::true_type {
  using Element = T;
};
template <class T>
struct IsReference<std::shared_ptr<T>> : std::true_type {
  using Element = T;
};
template <class T>
struct IsReference<std::optional<T>> : std::true_type {
  using Element = T;
};

template <class T>
struct IsList : std::false_type {};
template <class T>
struct IsList<std::vector<T>> : std::true_type {
  using Element = T;
};

template <class T>
constexpr Kind IntegerKind() {
  constexpr bool kSigned = std::is_signed_v<T>;
  switch (sizeof(T)) {
    case 1:
      return kSigned ? Kind::kInt8 : Kind::kUint8;
    case 2:
      return kSigned ? Kind::kInt16 : Kind::kUint16;
    case 4:
      return kSigned ? Kind::kInt32 : Kind::kUint32;
    default:
      return kSigned ? Kind::kInt64 : Kind::kUint64;
  }
}

template <class T>
constexpr bool kIsPlainInteger =
    std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> &&
    !std::is_same_v<T, wchar_t> && !std::is_same_v<T, char8_t> && !std::is_same_v<T, char16_t> &&
    !std::is_same_v<T, char32_t>;

template <class T>
const FieldList& FieldsOf() {
  static const FieldList fields = Describe(std::type_identity<T>{});
  return fields;
}

template <class T>
void AssignScalar(void* value, Scalar scalar) {
  T& out = *static_cast<T*>(value);
  if constexpr (std::is_same_v<T, std::string>) {
    out = std::move(std::get<std::string>(scalar));
  } else if constexpr (std::is_same_v<T, bool>) {
    out = std::get<bool>(scalar);
  } else if constexpr (std::is_floating_point_v<T>) {
    out = std::get<double>(scalar);
  } else if constexpr (std::is_signed_v<T>) {
    out = static_cast<T>(std::get<int64_t>(scalar));
  } else {
    out = static_cast<T>(std::get<uint64_t>(scalar));
  }
}

bool RecordIsZero(const FieldList& fields, const void* value);
void RecordSetZero(const FieldList& fields, void* value);
const char* KindName(Kind kind);

template <class T>
TypeInfo MakeTypeInfo() {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool> ||
                std::is_same_v<T, double> || kIsPlainInteger<T>) {
    Kind kind = Kind::kDouble;
    if constexpr (std::is_same_v<T, std::string>) {
      kind = Kind::kText;
    } else if constexpr (std::is_same_v<T, bool>) {
      kind = Kind::kBool;
    } else if constexpr (kIsPlainInteger<T>) {
      kind = IntegerKind<T>();
    }
    TypeInfo info{kind, KindName(kind),
                  [](const void* v) { return *static_cast<const T*>(v) == T{}; },
                  [](void* v) { *static_cast<T*>(v) = T{}; }};
    info.assign = &AssignScalar<T>;
    return info;
  } else if constexpr (IsReference<T>::value) {
    using E = typename IsReference<T>::Element;
    TypeInfo info{Kind::kReference, "reference",
                  [](const void* v) { return !static_cast<bool>(*static_cast<const T*>(v)); },
                  [](void* v) { static_cast<T*>(v)->reset(); }};
    info.element = &TypeOf<E>;
    info.deref = [](void* v) -> void* {
      T& ref = *static_cast<T*>(v);
      return ref ? static_cast<void*>(&*ref) : nullptr;
    };
    info.emplace = [](void* v) -> void* {
      T& ref = *static_cast<T*>(v);
      if (!ref) {
        if constexpr (std::is_same_v<T, std::unique_ptr<E>>) {
          ref = std::make_unique<E>();
        } else if constexpr (std::is_same_v<T, std::shared_ptr<E>>) {
          ref = std::make_shared<E>();
        } else {
          ref.emplace();
        }
      }
      return static_cast<void*>(&*ref);
    };
    return info;
  } else if constexpr (IsList<T>::value) {
    using E = typename IsList<T>::Element;
    static_assert(!std::is_same_v<E, bool>, "std::vector<bool> has no addressable elements");
    TypeInfo info{Kind::kList, "list",
                  [](const void* v) { return static_cast<const T*>(v)->empty(); },
                  [](void* v) { static_cast<T*>(v)->clear(); }};
    info.element = &TypeOf<E>;
    info.size = [](const void* v) { return static_cast<const T*>(v)->size(); };
    info.at = [](void* v, size_t i) -> void* { return &(*static_cast<T*>(v))[i]; };
    info.resize = [](void* v, size_t n) { static_cast<T*>(v)->resize(n); };
    return info;
  } else if constexpr (DescribedRecord<T>) {
    TypeInfo info{Kind::kRecord, "record",
                  [](const void* v) { return RecordIsZero(FieldsOf<T>(), v); },
                  [](void* v) { RecordSetZero(FieldsOf<T>(), v); }};
    info.fields = &FieldsOf<T>;
    return info;
  } else {
    static_assert(sizeof(T) == 0,
                  "not a kind the loader fills: declare FieldList Describe(std::type_identity<T>) "
                  "for a record, or use std::string, bool, a fixed-width integer, double, "
                  "std::unique_ptr/std::shared_ptr/std::optional or std::vector");
  }
}

}  // namespace detail

// The loader's view of T; T must be one of the kinds listed at the top of this file.
template <class T>
const TypeInfo& TypeOf() {
  static const TypeInfo info = detail::MakeTypeInfo<T>();
  return info;
}

// A field declared in R itself.
template <class R, class M>
FieldInfo Field(std::string name, M R::*member, Tag tag = {}) {
  return FieldInfo{std::move(name), false, std::move(tag), &TypeOf<M>(),
                   [member](void* record) -> void* { return &(static_cast<R*>(record)->*member); }};
}

// An embedded record held as a member; `type_name` is the member type's name.
template <class R, class M>
FieldInfo Embedded(std::string type_name, M R::*member, Tag tag = {}) {
  static_assert(detail::DescribedRecord<M>, "only a described record can be embedded");
  FieldInfo field = Field(std::move(type_name), member, std::move(tag));
  field.embedded = true;
  return field;
}

// An embedded record inherited as a base class, so that its fields read as R's own in C++ too:
// EmbeddedBase<GRpcConfig, ServerConfig>("ServerConfig").
template <class R, class Base>
FieldInfo EmbeddedBase(std::string type_name, Tag tag = {}) {
  static_assert(std::is_base_of_v<Base, R> && detail::DescribedRecord<Base>,
                "Base must be a described base record of R");
  return FieldInfo{
      std::move(type_name), true, std::move(tag), &TypeOf<Base>(),
      [](void* record) -> void* { return static_cast<Base*>(static_cast<R*>(record)); }};
}

template <class T>
Slot SlotOf(T& value) {
  return Slot{static_cast<void*>(&value), &TypeOf<T>()};
}

}  // namespace morvalen::commons::config

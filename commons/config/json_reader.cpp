#include "commons/config/json_reader.h"

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commons/config/decode.h"
#include "commons/config/field_keys.h"
#include "commons/config/text.h"

namespace morvalen::commons::config {

namespace {

// A parsed JSON value that keeps what the usual document type loses: member order, repeated keys,
// and whether an integer was written with a minus sign (so that "-0" can be told from "0").
struct JsonNode {
  enum class Type : uint8_t {
    kNull,
    kBool,
    kString,
    kUnsigned,
    kNegative,
    kFloat,
    kArray,
    kObject
  };
  explicit JsonNode(Type t = Type::kNull) : type(t) {}

  Type type;
  bool boolean = false;
  uint64_t magnitude = 0;         // kUnsigned: the value; kNegative: its magnitude
  double number = 0;              // kFloat
  std::string text;               // kString: the content; kFloat: the token as written
  std::vector<std::string> keys;  // kObject, parallel to items
  std::vector<JsonNode> items;    // kArray and kObject
};

using Json = nlohmann::json;

// Builds a JsonNode tree from the parser's events. The parser itself does not recurse; the depth
// limit keeps the tree, and the walks over it, shallow.
class TreeBuilder : public nlohmann::json_sax<Json> {
 public:
  JsonNode& root() { return root_; }
  const std::string& failure() const { return failure_; }

  bool null() override { return Add(JsonNode{}); }
  bool boolean(bool value) override {
    JsonNode node(JsonNode::Type::kBool);
    node.boolean = value;
    return Add(std::move(node));
  }
  // The parser reports every integer written with a leading minus here, -0 included, and every
  // other integer through number_unsigned.
  bool number_integer(number_integer_t value) override {
    JsonNode node(JsonNode::Type::kNegative);
    node.magnitude = 0 - static_cast<uint64_t>(value);
    return Add(std::move(node));
  }
  bool number_unsigned(number_unsigned_t value) override {
    JsonNode node(JsonNode::Type::kUnsigned);
    node.magnitude = value;
    return Add(std::move(node));
  }
  bool number_float(number_float_t value, const string_t& raw) override {
    JsonNode node(JsonNode::Type::kFloat);
    node.number = value;
    node.text = raw;
    return Add(std::move(node));
  }
  bool string(string_t& value) override {
    JsonNode node(JsonNode::Type::kString);
    node.text = std::move(value);
    return Add(std::move(node));
  }
  bool binary(binary_t&) override { return Add(JsonNode{}); }  // not produced by the JSON parser
  bool start_object(std::size_t) override { return Open(JsonNode::Type::kObject); }
  bool key(string_t& value) override {
    open_.back()->keys.push_back(std::move(value));
    return true;
  }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open(JsonNode::Type::kArray); }
  bool end_array() override { return Close(); }
  bool parse_error(std::size_t, const std::string&, const Json::exception& e) override {
    std::string message = e.what();
    // Drop the library's "[json.exception.parse_error.101] " label.
    if (!message.empty() && message[0] == '[') {
      const size_t end = message.find("] ");
      if (end != std::string::npos) message.erase(0, end + 2);
    }
    failure_ = Printable(message);
    return false;
  }

 private:
  JsonNode* Place(JsonNode node) {
    if (open_.empty()) {
      root_ = std::move(node);
      return &root_;
    }
    open_.back()->items.push_back(std::move(node));
    return &open_.back()->items.back();
  }
  bool Add(JsonNode node) {
    Place(std::move(node));
    return true;
  }
  bool Open(JsonNode::Type type) {
    if (open_.size() >= static_cast<size_t>(kMaxDepth)) {
      failure_ = "nesting deeper than " + std::to_string(kMaxDepth) + " levels";
      return false;
    }
    // Only the innermost open container grows, so pointers to the outer ones stay valid.
    open_.push_back(Place(JsonNode(type)));
    return true;
  }
  bool Close() {
    open_.pop_back();
    return true;
  }

  JsonNode root_;
  std::vector<JsonNode*> open_;
  std::string failure_;
};

class Decoder : public TreeDecoder<Decoder, JsonNode> {
 public:
  static constexpr bool kExactKeys = false;

  explicit Decoder(std::string_view source) : TreeDecoder("json", source, KeyStyle::kJson) {}

  // null leaves a field as it is but makes a reference or a list absent.
  std::optional<Error> Settle(const JsonNode& node, Slot slot) {
    if (node.type != JsonNode::Type::kNull) return std::nullopt;
    const Kind kind = slot.type->kind;
    if (kind == Kind::kReference || kind == Kind::kList) slot.type->set_zero(slot.value);
    return Error();
  }

  static bool IsRecord(const JsonNode& node) { return node.type == JsonNode::Type::kObject; }
  static bool IsList(const JsonNode& node) { return node.type == JsonNode::Type::kArray; }
  static size_t ListSize(const JsonNode& node) { return node.items.size(); }
  static void PrepareList(Slot) {}

  template <class Visit>
  static Error ForEachMember(const JsonNode& node, Visit visit) {
    for (size_t i = 0; i < node.items.size(); ++i) {
      if (Error err = visit(node.keys[i], node.items[i]); !err.ok()) return err;
    }
    return Error();
  }

  template <class Visit>
  static Error ForEachItem(const JsonNode& node, Visit visit) {
    for (size_t i = 0; i < node.items.size(); ++i) {
      if (Error err = visit(i, node.items[i]); !err.ok()) return err;
    }
    return Error();
  }

  Error DecodeText(const JsonNode& node, Slot slot, const std::string& path) const {
    if (node.type != JsonNode::Type::kString) return Mismatch(node, slot, path);
    slot.type->assign(slot.value, node.text);
    return Error();
  }

  Error DecodeTruth(const JsonNode& node, Slot slot, const std::string& path) const {
    if (node.type != JsonNode::Type::kBool) return Mismatch(node, slot, path);
    slot.type->assign(slot.value, node.boolean);
    return Error();
  }

  Error DecodeNumber(const JsonNode& node, Slot slot, const std::string& path) const {
    const Kind kind = slot.type->kind;
    switch (node.type) {
      case JsonNode::Type::kUnsigned:
        if (AssignWhole(slot, false, node.magnitude)) return Error();
        break;
      case JsonNode::Type::kNegative:
        if (IsInteger(kind) && !IsSignedInteger(kind)) break;  // "-0" too
        if (AssignWhole(slot, true, node.magnitude)) return Error();
        break;
      case JsonNode::Type::kFloat:
        if (kind != Kind::kDouble) break;
        slot.type->assign(slot.value, node.number);
        return Error();
      default:
        break;
    }
    return Mismatch(node, slot, path);
  }

  Error Mismatch(const JsonNode& node, Slot slot, const std::string& path) const {
    return Fail("cannot decode " + Show(node) + " into " + Target(path, *slot.type));
  }

  static std::string Show(const JsonNode& node) {
    switch (node.type) {
      case JsonNode::Type::kBool:
        return node.boolean ? "bool true" : "bool false";
      case JsonNode::Type::kString:
        return "string";
      case JsonNode::Type::kUnsigned:
        return "number " + std::to_string(node.magnitude);
      case JsonNode::Type::kNegative:
        return "number -" + std::to_string(node.magnitude);
      case JsonNode::Type::kFloat:
        return "number " + Printable(node.text);
      case JsonNode::Type::kArray:
        return "array";
      case JsonNode::Type::kObject:
        return "object";
      default:
        return "null";
    }
  }
};

}  // namespace

Error DecodeJson(std::string_view text, Slot slot, std::string_view source) {
  Decoder decoder(source);
  TreeBuilder builder;
  bool parsed = false;
  try {
    parsed = Json::sax_parse(text.begin(), text.end(), &builder);
  } catch (const std::exception& e) {  // allocation failure and the like
    return decoder.Fail(Printable(e.what()));
  }
  if (!parsed) {
    return decoder.Fail(builder.failure().empty() ? "not valid JSON" : builder.failure());
  }
  return decoder.Decode(builder.root(), slot, "", 0);
}

}  // namespace morvalen::commons::config

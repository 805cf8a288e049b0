#include "commons/config/yaml_reader.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/yaml.h>

#include "commons/utf8.h"
#include "commons/config/decode.h"
#include "commons/config/field_keys.h"
#include "commons/config/text.h"
#include "commons/config/yaml_documents.h"
#include "commons/config/yaml_scalar.h"

namespace morvalen::commons::config {

namespace {

constexpr const char* kStrTag = "tag:yaml.org,2002:str";
constexpr const char* kNullTag = "tag:yaml.org,2002:null";

// Aliases let a small document stand for a huge tree; a legitimate document never has more values
// than bytes, so anything beyond that plus a margin is refused instead of being expanded.
constexpr int64_t kValueMargin = 100000;

class Decoder {
 public:
  Decoder(std::string_view source, size_t text_size)
      : prefix_("yaml: "), budget_(kValueMargin + static_cast<int64_t>(text_size)) {
    if (!source.empty()) prefix_ += std::string(source) + ": ";
  }

  Error Fail(const std::string& text) const { return Error::New(prefix_ + text); }

  Error Decode(const YAML::Node& node, Slot slot, const std::string& path, int depth) {
    if (depth > kMaxDepth) return Fail("nesting deeper than " + std::to_string(kMaxDepth));
    if (--budget_ < 0) return Fail("document expands to too many values");
    if (node.IsNull() || node.Tag() == kNullTag) {
      slot.type->set_zero(slot.value);
      return Error();
    }
    switch (slot.type->kind) {
      case Kind::kReference:
        return Decode(node, Slot{slot.type->emplace(slot.value), &slot.type->element()}, path,
                      depth);
      case Kind::kRecord:
        return DecodeRecord(node, slot, path, depth);
      case Kind::kList:
        return DecodeList(node, slot, path, depth);
      case Kind::kText:
        if (!node.IsScalar()) return Mismatch(node, slot, path);
        slot.type->assign(slot.value, node.Scalar());
        return Error();
      case Kind::kBool:
        return DecodeTruth(node, slot, path);
      default:
        return DecodeNumber(node, slot, path);
    }
  }

 private:
  Error DecodeRecord(const YAML::Node& node, Slot slot, const std::string& path, int depth) {
    if (!node.IsMap()) return Mismatch(node, slot, path);
    const RecordKeys& keys = keys_.For(*slot.type);
    for (const auto& entry : node) {
      if (!entry.first.IsScalar()) continue;
      const std::string& key = entry.first.Scalar();
      const KeyedField* field = keys.MatchExact(key);
      if (field == nullptr) continue;
      Error err = Decode(entry.second, RecordKeys::Resolve(slot.value, *field),
                         path.empty() ? key : path + "." + key, depth + 1);
      if (!err.ok()) return err;
    }
    return Error();
  }

  Error DecodeList(const YAML::Node& node, Slot slot, const std::string& path, int depth) {
    if (!node.IsSequence()) return Mismatch(node, slot, path);
    slot.type->set_zero(slot.value);
    slot.type->resize(slot.value, node.size());
    const TypeInfo& element = slot.type->element();
    size_t i = 0;
    for (const auto& item : node) {
      Error err = Decode(item, Slot{slot.type->at(slot.value, i), &element},
                         path + "[" + std::to_string(i) + "]", depth + 1);
      if (!err.ok()) return err;
      ++i;
    }
    return Error();
  }

  Error DecodeTruth(const YAML::Node& node, Slot slot, const std::string& path) {
    if (!IsPlainScalar(node)) return Mismatch(node, slot, path);
    const std::optional<bool> truth = ParseYamlTruth(node.Scalar());
    if (!truth) return Mismatch(node, slot, path);
    slot.type->assign(slot.value, *truth);
    return Error();
  }

  Error DecodeNumber(const YAML::Node& node, Slot slot, const std::string& path) {
    if (!IsPlainScalar(node)) return Mismatch(node, slot, path);
    const std::optional<YamlNumber> number = ParseYamlNumber(node.Scalar());
    if (!number) return Mismatch(node, slot, path);
    bool fits = false;
    if (number->is_integer) {
      fits = AssignWhole(slot, number->negative, number->magnitude);
    } else if (slot.type->kind == Kind::kDouble) {
      slot.type->assign(slot.value, number->value);
      fits = true;
    } else {
      fits = AssignTruncated(slot, number->value);
    }
    if (fits) return Error();
    return Fail("cannot decode " + Quote(node.Scalar()) + " into " + Target(path, *slot.type) +
                ": out of range");
  }

  // Quoted scalars and those tagged !!str are text, whatever they look like.
  static bool IsPlainScalar(const YAML::Node& node) {
    return node.IsScalar() && node.Tag() != "!" && node.Tag() != kStrTag;
  }

  Error Mismatch(const YAML::Node& node, Slot slot, const std::string& path) const {
    std::string what = "a sequence";
    if (node.IsMap()) what = "a mapping";
    if (node.IsScalar()) what = Quote(node.Scalar());
    return Fail("cannot decode " + what + " into " + Target(path, *slot.type));
  }

  std::string prefix_;
  int64_t budget_;
  KeyCache keys_{KeyStyle::kYaml};
};

}  // namespace

Error DecodeYaml(std::string_view text, Slot slot, std::string_view source) {
  Decoder decoder(source, text.size());
  if (const size_t valid = ValidUtf8Prefix(text); valid != text.size()) {
    return decoder.Fail("invalid UTF-8 at byte " + std::to_string(valid));
  }
  if (const std::optional<YAML::Mark> stuck = StuckYamlDocument(text)) {
    return decoder.Fail("line " + std::to_string(stuck->line + 1) + ", column " +
                        std::to_string(stuck->column + 1) + ": did not find expected node content");
  }
  std::vector<YAML::Node> documents;
  try {
    documents = YAML::LoadAll(std::string(text));
  } catch (const YAML::Exception& e) {
    // yaml-cpp's own depth guard reports "bad file"; say what it means.
    const std::string message = dynamic_cast<const YAML::DeepRecursion*>(&e) != nullptr
                                    ? std::string("nesting too deep")
                                    : e.msg;
    if (e.mark.is_null()) return decoder.Fail(Printable(message));
    return decoder.Fail("line " + std::to_string(e.mark.line + 1) + ", column " +
                        std::to_string(e.mark.column + 1) + ": " + Printable(message));
  } catch (const std::exception& e) {
    return decoder.Fail(Printable(e.what()));
  }
  if (documents.empty()) return Error();
  try {
    return decoder.Decode(documents.front(), slot, "", 0);
  } catch (const std::exception& e) {  // yaml-cpp's node access throws on misuse
    return decoder.Fail(Printable(e.what()));
  }
}

}  // namespace morvalen::commons::config

#include "commons/config/yaml_reader.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/yaml.h>

#include "commons/config/decode.h"
#include "commons/config/field_keys.h"
#include "commons/config/text.h"
#include "commons/config/yaml_documents.h"
#include "commons/config/yaml_scalar.h"
#include "commons/utf8.h"

namespace morvalen::commons::config {

namespace {

constexpr const char* kStrTag = "tag:yaml.org,2002:str";
constexpr const char* kNullTag = "tag:yaml.org,2002:null";

// Aliases let a small document stand for a huge tree; a legitimate document never has more values
// than bytes, so anything beyond that plus a margin is refused instead of being expanded.
constexpr int64_t kValueMargin = 100000;

class Decoder : public TreeDecoder<Decoder, YAML::Node> {
 public:
  static constexpr bool kExactKeys = true;

  Decoder(std::string_view source, size_t text_size)
      : TreeDecoder("yaml", source, KeyStyle::kYaml),
        budget_(kValueMargin + static_cast<int64_t>(text_size)) {}

  // A null word sets the slot to its zero value, whatever its kind.
  std::optional<Error> Settle(const YAML::Node& node, Slot slot) {
    if (--budget_ < 0) return Fail("document expands to too many values");
    if (!node.IsNull() && node.Tag() != kNullTag) return std::nullopt;
    slot.type->set_zero(slot.value);
    return Error();
  }

  static bool IsRecord(const YAML::Node& node) { return node.IsMap(); }
  static bool IsList(const YAML::Node& node) { return node.IsSequence(); }
  static size_t ListSize(const YAML::Node& node) { return node.size(); }
  // A sequence replaces the list rather than decoding into what it holds.
  static void PrepareList(Slot slot) { slot.type->set_zero(slot.value); }

  // Keys that are not scalars name no field.
  template <class Visit>
  static Error ForEachMember(const YAML::Node& node, Visit visit) {
    for (const auto& entry : node) {
      if (!entry.first.IsScalar()) continue;
      if (Error err = visit(entry.first.Scalar(), entry.second); !err.ok()) return err;
    }
    return Error();
  }

  template <class Visit>
  static Error ForEachItem(const YAML::Node& node, Visit visit) {
    size_t i = 0;
    for (const auto& item : node) {
      if (Error err = visit(i, item); !err.ok()) return err;
      ++i;
    }
    return Error();
  }

  // Text takes any scalar as written.
  Error DecodeText(const YAML::Node& node, Slot slot, const std::string& path) const {
    if (!node.IsScalar()) return Mismatch(node, slot, path);
    slot.type->assign(slot.value, node.Scalar());
    return Error();
  }

  Error DecodeTruth(const YAML::Node& node, Slot slot, const std::string& path) const {
    if (!IsPlainScalar(node)) return Mismatch(node, slot, path);
    const std::optional<bool> truth = ParseYamlTruth(node.Scalar());
    if (!truth) return Mismatch(node, slot, path);
    slot.type->assign(slot.value, *truth);
    return Error();
  }

  Error DecodeNumber(const YAML::Node& node, Slot slot, const std::string& path) const {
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

  int64_t budget_;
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

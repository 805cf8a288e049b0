/*
 * Reads TOML text into a described value in three steps: a scan of the raw text bounds its
 * nesting, toml++ parses it, and a decoder walks the resulting tree. The scan has to come first,
 * because it keeps over-deep input away from the parser and from the recursive walk. Failures at
 * each step come back as Error values, with parser exceptions converted on the way.
 */
#include "commons/config/toml_reader.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <toml++/toml.h>

#include "commons/config/decode.h"
#include "commons/config/field_keys.h"
#include "commons/config/text.h"

namespace morvalen::commons::config {

namespace {

const char* NodeName(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::table:
      return "table";
    case toml::node_type::array:
      return "array";
    case toml::node_type::string:
      return "string";
    case toml::node_type::integer:
      return "integer";
    case toml::node_type::floating_point:
      return "float";
    case toml::node_type::boolean:
      return "boolean";
    case toml::node_type::date:
      return "date";
    case toml::node_type::time:
      return "time";
    case toml::node_type::date_time:
      return "date-time";
    default:
      return "value";
  }
}

// Supplies the TOML-specific parts, namely node tests, iteration and scalar conversion, while
// Decode and Fail come from the base. The accessors dereference as_table() and as_array()
// unchecked, so IsRecord or IsList must hold for a node before its members, items or size are
// asked for.
class Decoder : public TreeDecoder<Decoder, toml::node> {
 public:
  static constexpr bool kExactKeys = false;

  explicit Decoder(std::string_view source) : TreeDecoder("toml", source, KeyStyle::kToml) {}

  static std::optional<Error> Settle(const toml::node&, Slot) { return std::nullopt; }

  static bool IsRecord(const toml::node& node) { return node.is_table(); }
  static bool IsList(const toml::node& node) { return node.is_array(); }
  static size_t ListSize(const toml::node& node) { return node.as_array()->size(); }
  static void PrepareList(Slot) {}

  template <class Visit>
  static Error ForEachMember(const toml::node& node, Visit visit) {
    for (const auto& [key, value] : *node.as_table()) {
      // The first error ends the walk, so members after it are not visited.
      if (Error err = visit(key.str(), value); !err.ok()) return err;
    }
    return Error();
  }

  template <class Visit>
  static Error ForEachItem(const toml::node& node, Visit visit) {
    const toml::array& array = *node.as_array();
    for (size_t i = 0; i < array.size(); ++i) {
      if (Error err = visit(i, *array.get(i)); !err.ok()) return err;
    }
    return Error();
  }

  Error DecodeText(const toml::node& node, Slot slot, const std::string& path) const {
    const auto* text = node.as_string();
    if (text == nullptr) return Mismatch(node, slot, path);
    slot.type->assign(slot.value, text->get());
    return Error();
  }

  Error DecodeTruth(const toml::node& node, Slot slot, const std::string& path) const {
    const auto* truth = node.as_boolean();
    if (truth == nullptr) return Mismatch(node, slot, path);
    slot.type->assign(slot.value, truth->get());
    return Error();
  }

  Error DecodeNumber(const toml::node& node, Slot slot, const std::string& path) const {
    if (const auto* integer = node.as_integer()) {
      const int64_t value = integer->get();
      // Negating in unsigned arithmetic avoids the overflow that the smallest int64_t would cause:
      // -5 gives 5, and the minimum gives 2^63.
      const uint64_t magnitude =
          value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
      if (AssignWhole(slot, value < 0, magnitude)) return Error();
      return Fail("cannot decode integer " + std::to_string(value) + " into " +
                  Target(path, *slot.type) + ": out of range");
    }
    // Only integers go through the range check. A float is accepted for a double slot alone; for
    // other kinds it is a mismatch and is not truncated.
    if (const auto* number = node.as_floating_point(); number && slot.type->kind == Kind::kDouble) {
      slot.type->assign(slot.value, number->get());
      return Error();
    }
    return Mismatch(node, slot, path);
  }

  Error Mismatch(const toml::node& node, Slot slot, const std::string& path) const {
    return Fail(std::string("cannot decode ") + NodeName(node) + " into " +
                Target(path, *slot.type));
  }
};

// Skips a string that starts at text[i] (a quote); returns the index just past it.
size_t SkipString(std::string_view text, size_t i) {
  const char quote = text[i];
  const bool basic = quote == '"';
  // An empty string such as '' has just two quotes, so it takes the single-line path and ends at
  // the second.
  const bool multi_line = text.substr(i, 3) == std::string(3, quote);
  i += multi_line ? 3 : 1;
  while (i < text.size()) {
    if (basic && text[i] == '\\') {
      // Skips the escaped character so that \" doesn't end the string. A backslash at the very end
      // moves i one past the size, which the loop conditions here and in the caller tolerate.
      i += 2;
      continue;
    }
    if (multi_line) {
      if (text.substr(i, 3) == std::string(3, quote)) return i + 3;
    } else if (text[i] == quote || text[i] == '\n') {
      return i + 1;
    }
    ++i;
  }
  return i;
}

}  // namespace

// Computes an upper estimate in one pass, without recursion, so its own stack use doesn't grow
// with the input. In "[a.b]\nc.d = 1" the header gives depth 2 and the key adds 2 more, making 4.
// The result may exceed the real depth: the dot in "a = 1.5" is counted like a key's, giving 2.
size_t TomlNestingBound(std::string_view text) {
  std::vector<size_t> open;  // the depth of each open array or inline table
  size_t header_depth = 0;   // depth of the table named by the last header
  size_t header_dots = 0;    // while a header is being read
  size_t header_brackets = 0;
  bool in_header = false;
  bool line_start = true;
  size_t key_dots = 0;        // dots of the key being read
  size_t value_key_dots = 0;  // dots of the key whose value is being read
  size_t bound = 0;
  const auto base = [&] { return open.empty() ? header_depth : open.back(); };
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '"' || c == '\'') {
      i = SkipString(text, i);
      line_start = false;
      continue;
    }
    // Stops at the newline without consuming it, so the next pass can still end a header and mark
    // the line start.
    if (c == '#') {
      while (i < text.size() && text[i] != '\n') ++i;
      continue;
    }
    if (in_header) {
      if (c == '.') ++header_dots;
      if (c == '[') ++header_brackets;
      if (c == '\n') {
        // [[a.b]] names a table inside an array: one level more than [a.b].
        header_depth = header_dots + 1 + (header_brackets > 1 ? 1 : 0);
        bound = std::max(bound, header_depth);
        in_header = false;
      }
    } else if (c == '[' && line_start && open.empty()) {
      in_header = true;
      header_dots = 0;
      header_brackets = 1;
    } else if (c == '\n' || c == ',') {
      key_dots = 0;
      value_key_dots = 0;
    } else if (c == '.') {
      ++key_dots;
      // Counts at the dot already, so a long dotted key is noticed even when no '=' follows.
      bound = std::max(bound, base() + key_dots + 1);
    } else if (c == '=') {
      bound = std::max(bound, base() + key_dots + 1);
      value_key_dots = key_dots;
      key_dots = 0;
    } else if (c == '[' || c == '{') {
      // The key's dots are levels too: in "x.y = [1]" the array opens at 0 + 1 + 1 = 2. They are
      // then cleared, since the pushed depth already includes them.
      open.push_back(base() + value_key_dots + 1);
      bound = std::max(bound, open.back());
      key_dots = 0;
      value_key_dots = 0;
    } else if ((c == ']' || c == '}') && !open.empty()) {
      open.pop_back();
    }
    if (c == '\n') {
      line_start = true;
    } else if (c != ' ' && c != '\t' && c != '\r') {
      // Blanks leave line_start alone, so an indented header is still recognized.
      line_start = false;
    }
    ++i;
  }
  // Text that ends inside a header never reached the newline that sets the depth. Adding 2 covers
  // the [[a]] form as well, so "[a.b]" without a newline gives 3.
  if (in_header) bound = std::max(bound, header_dots + 2);
  return bound;
}

Error DecodeToml(std::string_view text, Slot slot, std::string_view source) {
  Decoder decoder(source);
  // A bound equal to kMaxDepth still passes.
  if (TomlNestingBound(text) > static_cast<size_t>(kMaxDepth)) {
    return decoder.Fail("keys or values nested deeper than " + std::to_string(kMaxDepth) +
                        " levels");
  }
  toml::table table;
  try {
    table = toml::parse(text, source);
  } catch (const toml::parse_error& e) {
    return decoder.Fail("line " + std::to_string(e.source().begin.line) + ", column " +
                        std::to_string(e.source().begin.column) + ": " +
                        Printable(e.description()));
  } catch (const std::exception& e) {
    return decoder.Fail(Printable(e.what()));
  }
  return decoder.Decode(table, slot, "", 0);
}

}  // namespace morvalen::commons::config

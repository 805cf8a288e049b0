/*
 * Turns metric values into the lines of the Prometheus text format. A TextWriter appends to one
 * string: Family writes the two header lines, and the Sample overloads share sampleStart for the
 * name and labels, then add their value and a line feed. The caller has to write a family's header
 * before its samples, since nothing here checks the order. Integers are printed exactly, and
 * doubles go through FormatValue.
 */
#include "admin/exposition.h"

#include <charconv>
#include <cmath>

namespace morvalen::admin {
namespace {

// quote is true for label values, which stand between double quotes; in HELP text a double quote
// falls through and is copied unchanged.
void appendEscaped(std::string& out, std::string_view text, bool quote) {
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '"':
        if (quote) {
          out += "\\\"";
          break;
        }
        [[fallthrough]];
      default:
        out.push_back(c);
    }
  }
}

template <class Int>
void appendInt(std::string& out, Int value) {
  // Room for the longest 64-bit value: 20 digits unsigned, or a sign and 19 digits.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, end);
}

}  // namespace

std::string FormatValue(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char buf[400];
  const double magnitude = std::fabs(value);
  // Fixed-point up to 1e15 reads best (bucket bounds "0.0005", sums "12.25"); beyond it, or for
  // tiny values, the shortest form, which may be scientific.
  const bool fixed = magnitude == 0 || (magnitude >= 1e-9 && magnitude < 1e15);
  // Without a precision, to_chars writes the fewest digits that read back as the same double:
  // 12.25 gives 12.25, and 1e15, just past the fixed range, gives 1e+15.
  auto [end, ec] = fixed ? std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed)
                         : std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, end);
}

std::string EscapeLabelValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  appendEscaped(out, value, true);
  return out;
}

std::string EscapeHelp(std::string_view help) {
  std::string out;
  out.reserve(help.size());
  appendEscaped(out, help, false);
  return out;
}

void TextWriter::Family(std::string_view name, std::string_view help, std::string_view type) {
  out_.append("# HELP ").append(name).push_back(' ');
  appendEscaped(out_, help, false);
  out_.append("\n# TYPE ").append(name).push_back(' ');
  out_.append(type).push_back('\n');
}

void TextWriter::sampleStart(std::string_view name, std::initializer_list<Label> labels) {
  out_.append(name);
  if (labels.size() == 0) {
    out_.push_back(' ');
    return;
  }
  out_.push_back('{');
  bool first = true;
  for (const Label& label : labels) {
    if (!first) out_.push_back(',');
    first = false;
    out_.append(label.name).append("=\"");
    appendEscaped(out_, label.value, true);
    out_.push_back('"');
  }
  out_.append("} ");
}

void TextWriter::Sample(std::string_view name, std::initializer_list<Label> labels, double value) {
  sampleStart(name, labels);
  out_.append(FormatValue(value)).push_back('\n');
}

void TextWriter::Sample(std::string_view name, std::initializer_list<Label> labels,
                        uint64_t value) {
  sampleStart(name, labels);
  appendInt(out_, value);
  out_.push_back('\n');
}

void TextWriter::Sample(std::string_view name, std::initializer_list<Label> labels, int64_t value) {
  sampleStart(name, labels);
  appendInt(out_, value);
  out_.push_back('\n');
}

}  // namespace morvalen::admin

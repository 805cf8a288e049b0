#include "wire/escape.h"

#include "commons/utf8.h"
#include "wire/scan.h"

namespace morvalen::wire {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Handles the one byte at `p` that ended a plain run; returns the position after what it took.
const char* appendSpecial(const char* p, const char* end, std::string* out) {
  const auto c = static_cast<unsigned char>(*p);
  switch (c) {
    case '"':
      out->append("\\\"");
      return p + 1;
    case '\\':
      out->append("\\\\");
      return p + 1;
    case '\n':
      out->append("\\n");
      return p + 1;
    case '\r':
      out->append("\\r");
      return p + 1;
    case '\t':
      out->append("\\t");
      return p + 1;
    default:
      break;
  }
  if (c < 0x80) {  // the other control bytes, and '<' '>' '&'
    AppendByteEscape(c, out);
    return p + 1;
  }
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  const size_t n = Utf8SequenceLength(u, reinterpret_cast<const unsigned char*>(end));
  if (n == 0) {
    out->append("\\ufffd");
    return p + 1;
  }
  // U+2028 and U+2029 end a line in JavaScript source; escape them.
  if (n == 3 && u[0] == 0xE2 && u[1] == 0x80 && (u[2] == 0xA8 || u[2] == 0xA9)) {
    out->append(u[2] == 0xA8 ? "\\u2028" : "\\u2029");
    return p + 3;
  }
  out->append(p, n);
  return p + n;
}

}  // namespace

void AppendByteEscape(unsigned char c, std::string* out) {
  const char escape[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
  out->append(escape, sizeof escape);
}

void AppendString(std::string_view text, std::string* out) {
  out->push_back('"');
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    const char* run_end = SkipRun<RunKind::kEscape>(p, end);
    out->append(p, run_end);
    if (run_end == end) break;
    p = appendSpecial(run_end, end, out);
  }
  out->push_back('"');
}

}  // namespace morvalen::wire

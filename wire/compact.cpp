#include "wire/compact.h"

#include "commons/utf8.h"
#include "wire/escape.h"
#include "wire/reader.h"
#include "wire/scan.h"

namespace morvalen::wire {
namespace {

Error validate(std::string_view raw) {
  Reader reader(raw);
  if (Error err = reader.SkipValue(); !err.ok()) return err;
  reader.SkipWhitespace();
  if (!reader.AtEnd()) return reader.Unexpected("after top-level value");
  return {};
}

// Copies the inside of a string that starts after its opening quote; returns the position after
// the closing quote. The input is known to be well formed.
const char* copyString(const char* p, const char* end, std::string* out) {
  for (;;) {
    const char* run_end = SkipRun<RunKind::kEscape>(p, end);
    out->append(p, run_end);
    p = run_end;
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"') {
      out->push_back('"');
      return p + 1;
    }
    if (c == '\\') {  // an escape is kept as written; its second byte is plain ASCII
      out->append(p, 2);
      p += 2;
    } else if (c < 0x80) {  // '<' '>' '&'
      AppendByteEscape(c, out);
      ++p;
    } else {
      const auto* u = reinterpret_cast<const unsigned char*>(p);
      const size_t n = Utf8SequenceLength(u, reinterpret_cast<const unsigned char*>(end));
      if (n == 0) {
        // Echoing the byte would make the whole response invalid UTF-8.
        out->append("\\ufffd");
        ++p;
      } else if (n == 3 && u[0] == 0xE2 && u[1] == 0x80 && (u[2] == 0xA8 || u[2] == 0xA9)) {
        out->append(u[2] == 0xA8 ? "\\u2028" : "\\u2029");
        p += 3;
      } else {
        out->append(p, n);
        p += n;
      }
    }
  }
}

}  // namespace

Error AppendCompact(std::string_view raw, std::string* out) {
  if (Error err = validate(raw); !err.ok()) return err;
  const char* p = raw.data();
  const char* const end = p + raw.size();
  while (p < end) {
    const char c = *p++;
    if (c == '"') {
      out->push_back('"');
      p = copyString(p, end, out);
    } else if (c != ' ' && c != '\n' && c != '\r' && c != '\t') {
      out->push_back(c);
    }
  }
  return {};
}

}  // namespace morvalen::wire

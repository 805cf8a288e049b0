/*
 * Moves a single cursor, pos_, forward over JSON text, checking syntax as it goes. Each token
 * routine starts with the cursor on the token's first byte and leaves it just past the last one on
 * success. String decoding and string skipping share one escape validator, so both accept the same
 * escapes. Value skipping is a loop over these routines, with a bit stack recording which closing
 * bracket each open level needs. After an error the cursor is not put back, and decoded output may
 * be partial.
 */
#include "wire/reader.h"

#include <cstdint>
#include <vector>

#include "commons/ascii.h"
#include "commons/utf8.h"
#include "wire/scan.h"

namespace morvalen::wire {
namespace {

// The open containers of a value being skipped, one bit each (object or array). The first 64
// levels need no allocation; deeper ones cost a bit per level on the heap.
class ContainerStack {
 public:
  bool Empty() const { return depth_ == 0; }

  // Writes the bit for arrays as well as objects, because Pop leaves the old bit behind and a
  // reused level would otherwise keep its former kind.
  void Push(bool object) {
    uint64_t& word = wordAt(depth_, /*grow=*/true);
    const uint64_t bit = uint64_t{1} << (depth_ % 64);
    word = object ? (word | bit) : (word & ~bit);
    ++depth_;
  }

  void Pop() { --depth_; }

  // Needs a non-empty stack: at depth 0 the subtraction would wrap around.
  bool TopIsObject() {
    const size_t top = depth_ - 1;
    return (wordAt(top, /*grow=*/false) >> (top % 64)) & 1;
  }

 private:
  // Level 63 is the last in first_; level 64 gives index 1, stored in more_[0]. Depth grows one
  // level at a time, so at most one word is missing, and words stay allocated after Pop.
  uint64_t& wordAt(size_t level, bool grow) {
    const size_t index = level / 64;
    if (index == 0) return first_;
    if (grow && index > more_.size()) more_.push_back(0);
    return more_[index - 1];
  }

  size_t depth_ = 0;
  uint64_t first_ = 0;
  std::vector<uint64_t> more_;
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

const char* KindName(Kind kind) {
  switch (kind) {
    case Kind::kObject:
      return "object";
    case Kind::kArray:
      return "array";
    case Kind::kString:
      return "string";
    case Kind::kNumber:
      return "number";
    case Kind::kTrue:
    case Kind::kFalse:
      return "bool";
    case Kind::kNull:
      return "null";
    case Kind::kInvalid:
      break;
  }
  return "invalid value";
}

Error Reader::Unexpected(const char* context) const { return errorAt(pos_, context); }

// Takes the position as an argument so that scans working on a local pointer can report a fault
// without moving the cursor.
Error Reader::errorAt(const char* p, const char* context) const {
  if (p == end_) return Error::New("json: unexpected end of input");
  return Error::New("json: invalid character at offset " + std::to_string(p - begin_) + " " +
                    context);
}

Error Reader::AppendString(std::string* out) {
  const char* p = pos_ + 1;
  const char* run_end = SkipRun<RunKind::kDecode>(p, end_);
  out->append(p, run_end);
  p = run_end;
  for (;;) {
    if (p == end_) return errorAt(p, "in string literal");
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"') {
      pos_ = p + 1;
      return {};
    }
    if (c == '\\') {
      // Escapes are handled through pos_, so the local pointer is handed over here and taken back
      // afterwards; a surrogate pair moves it by 12 bytes.
      pos_ = p;
      if (Error err = readEscape(out); !err.ok()) return err;
      p = pos_;
    } else if (c < 0x20) {
      return errorAt(p, "in string literal");
    } else {
      const size_t n = Utf8SequenceLength(reinterpret_cast<const unsigned char*>(p),
                                          reinterpret_cast<const unsigned char*>(end_));
      // Only one byte is passed over, so the next one is examined afresh and may be a valid
      // character or the closing quote.
      if (n == 0) {
        out->append(kReplacementUtf8);
        ++p;
      } else {
        out->append(p, n);
        p += n;
      }
    }
    run_end = SkipRun<RunKind::kDecode>(p, end_);
    out->append(p, run_end);
    p = run_end;
  }
}

std::optional<uint32_t> Reader::readHex4(const char* p) const {
  if (end_ - p < 4) return std::nullopt;
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    const int digit = ascii::HexValue(p[i]);
    if (digit < 0) return std::nullopt;
    v = v << 4 | static_cast<uint32_t>(digit);
  }
  return v;
}

Error Reader::skipEscape() {
  const char* p = pos_ + 1;
  if (p == end_) return errorAt(p, "in string escape code");
  switch (*p) {
    case '"':
    case '\\':
    case '/':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't':
      pos_ = p + 1;
      return {};
    case 'u':
      // Tests digit by digit so the error names the first bad one. Returning at end_ keeps later
      // digits from being read beyond the text.
      for (int i = 1; i <= 4; ++i) {
        if (p + i == end_ || ascii::HexValue(p[i]) < 0) {
          return errorAt(p + i, "in \\u hexadecimal character escape");
        }
      }
      pos_ = p + 5;
      return {};
    default:
      return errorAt(p, "in string escape code");
  }
}

Error Reader::readEscape(std::string* out) {
  const char* escape = pos_;
  if (Error err = skipEscape(); !err.ok()) return err;
  const char kind = escape[1];
  switch (kind) {
    case 'b':
      out->push_back('\b');
      return {};
    case 'f':
      out->push_back('\f');
      return {};
    case 'n':
      out->push_back('\n');
      return {};
    case 'r':
      out->push_back('\r');
      return {};
    case 't':
      out->push_back('\t');
      return {};
    case 'u':
      break;
    default:  // '"', '\\' and '/' stand for themselves
      out->push_back(kind);
      return {};
  }
  // The escape was validated when it was skipped over.
  const uint32_t unit = readHex4(escape + 2).value_or(0);
  if (unit < 0xD800 || unit > 0xDFFF) {
    AppendUtf8(unit, out);
    return {};
  }
  // A high surrogate pairs with an immediately following \u escape of a low one; anything else
  // leaves it unpaired, and the following escape is read on its own.
  std::optional<uint32_t> low;
  // The length test comes first, as it guards the two byte reads. If the hex digits are bad, low
  // stays empty and the caller's next turn reports that escape.
  if (unit < 0xDC00 && end_ - pos_ >= 6 && pos_[0] == '\\' && pos_[1] == 'u')
    low = readHex4(pos_ + 2);
  if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
    AppendUtf8(0x10000 + ((unit - 0xD800) << 10) + (*low - 0xDC00), out);
    pos_ += 6;
    return {};
  }
  out->append(kReplacementUtf8);
  return {};
}

// Invalid UTF-8 is passed over without an error, so text skipped here may still contain it.
Error Reader::skipString() {
  const char* p = pos_ + 1;
  for (;;) {
    p = SkipRun<RunKind::kSkip>(p, end_);
    if (p == end_) return errorAt(p, "in string literal");
    if (*p == '"') {
      pos_ = p + 1;
      return {};
    }
    if (*p != '\\') return errorAt(p, "in string literal");
    pos_ = p;
    if (Error err = skipEscape(); !err.ok()) return err;
    p = pos_;
  }
}

// The current byte must exist, since it is read unchecked. The cursor moves only once the whole
// number has been accepted.
Error Reader::skipNumber() {
  const char* p = pos_;
  auto digits = [&](const char* context) -> Error {
    if (p == end_ || !isDigit(*p)) return errorAt(p, context);
    while (p < end_ && isDigit(*p)) ++p;
    return {};
  };
  if (*p == '-') ++p;
  // A leading zero ends the integer part: of "01" only the "0" is consumed, and the "1" is left
  // for whatever reads next.
  if (p < end_ && *p == '0') {
    ++p;
  } else if (Error err = digits("in numeric literal"); !err.ok()) {
    return err;
  }
  if (p < end_ && *p == '.') {
    ++p;
    if (Error err = digits("after decimal point in numeric literal"); !err.ok()) return err;
  }
  if (p < end_ && (*p == 'e' || *p == 'E')) {
    ++p;
    if (p < end_ && (*p == '+' || *p == '-')) ++p;
    if (Error err = digits("in exponent of numeric literal"); !err.ok()) return err;
  }
  pos_ = p;
  return {};
}

// Advances while comparing, so the error offset is that of the first wrong byte: "nul1" at offset
// 0 fails at 3.
Error Reader::skipLiteral(std::string_view literal) {
  for (char expected : literal) {
    if (pos_ == end_ || *pos_ != expected) return Unexpected("in literal");
    ++pos_;
  }
  return {};
}

Error Reader::SkipMemberKey() {
  SkipWhitespace();
  if (PeekKind() != Kind::kString) return Unexpected("looking for beginning of object key string");
  if (Error err = skipString(); !err.ok()) return err;
  SkipWhitespace();
  if (!Consume(':')) return Unexpected("after object key");
  return {};
}

// Each outer turn begins a value; the inner loop runs after one ends. For [1,{"a":2}] the array is
// pushed, 1 ends and the comma starts a new turn; the object is pushed and its key skipped, then 2
// ends and both brackets pop in one inner loop.
Error Reader::SkipValue() {
  ContainerStack open;
  for (;;) {
    // A value starts here.
    SkipWhitespace();
    Error err;
    switch (PeekKind()) {
      case Kind::kObject:
        ++pos_;
        SkipWhitespace();
        // An empty object is already a complete value, so it is never pushed. A '}' straight after
        // a comma is not accepted, because a key is required there.
        if (Consume('}')) break;
        open.Push(/*object=*/true);
        if (err = SkipMemberKey(); !err.ok()) return err;
        continue;
      case Kind::kArray:
        ++pos_;
        SkipWhitespace();
        if (Consume(']')) break;
        open.Push(/*object=*/false);
        continue;
      case Kind::kString:
        err = skipString();
        break;
      case Kind::kNumber:
        err = skipNumber();
        break;
      case Kind::kTrue:
        err = skipLiteral("true");
        break;
      case Kind::kFalse:
        err = skipLiteral("false");
        break;
      case Kind::kNull:
        err = skipLiteral("null");
        break;
      case Kind::kInvalid:
        return Unexpected("looking for beginning of value");
    }
    if (!err.ok()) return err;
    // A value has ended: close the containers it completes, then go on to the next member.
    for (;;) {
      // Checked before whitespace is skipped, so the cursor stops right at the end of the
      // outermost value.
      if (open.Empty()) return {};
      SkipWhitespace();
      const bool object = open.TopIsObject();
      if (Consume(',')) {
        if (object && (err = SkipMemberKey(), !err.ok())) return err;
        break;
      }
      if (!Consume(object ? '}' : ']')) {
        return Unexpected(object ? "after object key:value pair" : "after array element");
      }
      // The container just closed is itself a finished value, so the loop goes round again for its
      // parent.
      open.Pop();
    }
  }
}

}  // namespace morvalen::wire

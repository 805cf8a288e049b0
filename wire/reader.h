// A small exact JSON reader over one message held in memory: no tree is built; the caller walks
// the tokens it cares about and skips the rest. Skipping validates nested values of any depth
// without recursion, so a message of a megabyte of '[' costs a bit per level and no stack.
//
// Every failure is an Error whose text names a byte offset and what was expected, never the
// offending bytes themselves: these texts reach the log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "commons/error.h"

namespace morvalen::wire {

// The kind of value that starts with a given byte.
enum class Kind { kObject, kArray, kString, kNumber, kTrue, kFalse, kNull, kInvalid };

// "object", "array", "string", "number", "bool", "null" or "invalid value".
const char* KindName(Kind kind);

class Reader {
 public:
  explicit Reader(std::string_view text)
      : begin_(text.data()), pos_(text.data()), end_(text.data() + text.size()) {}
  // The reader points into the text: it must outlive the reader.
  explicit Reader(std::string&&) = delete;

  // Skips JSON whitespace (space, tab, line feed, carriage return).
  void SkipWhitespace() {
    while (pos_ < end_ && (*pos_ == ' ' || *pos_ == '\n' || *pos_ == '\r' || *pos_ == '\t')) ++pos_;
  }
  bool AtEnd() const { return pos_ == end_; }
  size_t Remaining() const { return static_cast<size_t>(end_ - pos_); }
  size_t Offset() const { return static_cast<size_t>(pos_ - begin_); }
  // The text from offset `start` up to the current byte.
  std::string_view Since(size_t start) const {
    return std::string_view(begin_ + start, Offset() - start);
  }
  // The kind of the value that starts at the current byte; kInvalid at the end.
  Kind PeekKind() const {
    if (pos_ == end_) return Kind::kInvalid;
    switch (*pos_) {
      case '{':
        return Kind::kObject;
      case '[':
        return Kind::kArray;
      case '"':
        return Kind::kString;
      case 't':
        return Kind::kTrue;
      case 'f':
        return Kind::kFalse;
      case 'n':
        return Kind::kNull;
      default:
        return *pos_ == '-' || (*pos_ >= '0' && *pos_ <= '9') ? Kind::kNumber : Kind::kInvalid;
    }
  }
  // Consumes `c` when it is the current byte.
  bool Consume(char c) {
    if (pos_ == end_ || *pos_ != c) return false;
    ++pos_;
    return true;
  }

  // Reads the string at the current byte (which must be '"') into `out`, replacing its contents:
  // escapes and surrogate pairs decoded, invalid UTF-8 bytes and unpaired surrogates as U+FFFD.
  Error ReadString(std::string* out) {
    out->clear();
    return AppendString(out);
  }
  // The same, appending to what `out` holds.
  Error AppendString(std::string* out);
  // Validates and skips the one value that starts at the current byte (after whitespace).
  Error SkipValue();
  // Validates and skips an object member's key and the colon after it (whitespace allowed).
  Error SkipMemberKey();

  // The error for the current position: the end of input, or an unexpected byte met while
  // `context` (e.g. "looking for beginning of value").
  Error Unexpected(const char* context) const;

 private:
  Error skipString();
  Error skipNumber();
  Error skipLiteral(std::string_view literal);
  Error readEscape(std::string* out);
  Error skipEscape();
  std::optional<uint32_t> readHex4(const char* p) const;  // four hex digits at p
  Error errorAt(const char* p, const char* context) const;

  const char* begin_;
  const char* pos_;
  const char* end_;
};

}  // namespace morvalen::wire

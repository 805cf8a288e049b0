/*
 * Checks text against the JSON grammar with a state machine that keeps its place in a byte index
 * and its open containers on a stack of brackets. Run moves between the states and calls Scalar
 * for strings, literals and numbers; these advance the shared position and return false at the
 * first byte that does not fit. ScanJsonValue runs a new Scanner and stops right after the first
 * value, while IsOneJsonValue also looks at what follows it.
 */
#include "fuzz/json_validator.h"

#include <string>
#include <vector>

#include "fuzz/utf8.h"

namespace morvalen::fuzz {
namespace {

class Scanner {
 public:
  Scanner(std::string_view text, StringBytes strings) : text_(text), strings_(strings) {}

  JsonScan Run();

 private:
  // kValueOrEnd and kKeyOrEnd hold only right after an opening bracket, where the container may
  // still close. After a comma the state is kValue or kKey, so "[1,]" fails.
  enum class State { kValue, kValueOrEnd, kKey, kKeyOrEnd, kAfterValue };

  bool AtEnd() const { return pos_ >= text_.size(); }
  // The '\0' at the end matches no token, so callers can compare without asking AtEnd first.
  char Peek() const { return AtEnd() ? '\0' : text_[pos_]; }
  void SkipWhitespace() {
    while (!AtEnd() && (Peek() == ' ' || Peek() == '\t' || Peek() == '\n' || Peek() == '\r')) {
      ++pos_;
    }
  }
  bool Digit() const { return !AtEnd() && Peek() >= '0' && Peek() <= '9'; }
  bool String();
  bool Escape();
  bool Number();
  bool Literal(std::string_view word);
  bool Scalar();
  bool Open(char container, State next);

  std::string_view text_;
  StringBytes strings_;
  size_t pos_ = 0;
  std::vector<char> open_;
  size_t max_depth_ = 0;
};

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool Scanner::Escape() {
  ++pos_;  // the backslash
  if (AtEnd()) return false;
  const char c = text_[pos_++];
  if (c == 'u') {
    for (int i = 0; i < 4; ++i, ++pos_) {
      if (AtEnd() || !IsHex(Peek())) return false;
    }
    return true;
  }
  return std::string_view("\"\\/bfnrt").find(c) != std::string_view::npos;
}

bool Scanner::String() {
  ++pos_;  // the opening quote
  for (;;) {
    if (AtEnd()) return false;
    const auto c = static_cast<unsigned char>(Peek());
    if (c == '"') {
      ++pos_;
      return true;
    }
    if (c < 0x20) return false;
    if (c == '\\') {
      if (!Escape()) return false;
    } else if (c >= 0x80 && strings_ == StringBytes::kStrictUtf8) {
      // A length of 0 has to end the scan, or pos_ would stand still and the loop would never
      // finish.
      const size_t n = ValidSequenceLength(text_.substr(pos_));
      if (n == 0) return false;
      pos_ += n;
    } else {
      ++pos_;
    }
  }
}

bool Scanner::Number() {
  if (Peek() == '-') ++pos_;
  if (!Digit()) return false;
  // A leading zero stands alone: of 01 only the 0 is taken, and the 1 left over fails in Run
  // inside a container, or in IsOneJsonValue at the top.
  if (Peek() == '0') {
    ++pos_;
  } else {
    while (Digit()) ++pos_;
  }
  if (Peek() == '.') {
    ++pos_;
    if (!Digit()) return false;
    while (Digit()) ++pos_;
  }
  if (Peek() == 'e' || Peek() == 'E') {
    ++pos_;
    if (Peek() == '+' || Peek() == '-') ++pos_;
    if (!Digit()) return false;
    while (Digit()) ++pos_;
  }
  return true;
}

bool Scanner::Literal(std::string_view word) {
  if (text_.substr(pos_, word.size()) != word) return false;
  pos_ += word.size();
  return true;
}

bool Scanner::Scalar() {
  switch (Peek()) {
    case '"':
      return String();
    case 't':
      return Literal("true");
    case 'f':
      return Literal("false");
    case 'n':
      return Literal("null");
    default:
      return Number();
  }
}

// For "[1,{}]" the stack grows to "[", takes 1 and the comma, grows to "[{", and shrinks with each
// closing bracket; the empty stack then ends the scan with end 6 and max_depth 2.
JsonScan Scanner::Run() {
  JsonScan result;
  SkipWhitespace();
  State state = State::kValue;
  for (;;) {
    switch (state) {
      case State::kValueOrEnd:
        SkipWhitespace();
        if (Peek() == ']') {
          ++pos_;
          open_.pop_back();
          state = State::kAfterValue;
          break;
        }
        state = State::kValue;
        break;
      case State::kValue:
        SkipWhitespace();
        if (Peek() == '[' || Peek() == '{') {
          const char container = Peek();
          ++pos_;
          open_.push_back(container);
          if (open_.size() > max_depth_) max_depth_ = open_.size();
          state = container == '[' ? State::kValueOrEnd : State::kKeyOrEnd;
          break;
        }
        // Failures return the result as it was made, so max_depth is 0 then, however deep the scan
        // got.
        if (AtEnd() || !Scalar()) return result;
        state = State::kAfterValue;
        break;
      case State::kKeyOrEnd:
        SkipWhitespace();
        if (Peek() == '}') {
          ++pos_;
          open_.pop_back();
          state = State::kAfterValue;
          break;
        }
        state = State::kKey;
        break;
      case State::kKey:
        SkipWhitespace();
        if (Peek() != '"' || !String()) return result;
        SkipWhitespace();
        if (Peek() != ':') return result;
        ++pos_;
        state = State::kValue;
        break;
      case State::kAfterValue:
        if (open_.empty()) {
          result.ok = true;
          result.end = pos_;
          result.max_depth = max_depth_;
          return result;
        }
        SkipWhitespace();
        if (Peek() == ',') {
          ++pos_;
          state = open_.back() == '{' ? State::kKey : State::kValue;
        } else if ((Peek() == '}' && open_.back() == '{') ||
                   (Peek() == ']' && open_.back() == '[')) {
          ++pos_;
          open_.pop_back();
        } else {
          return result;
        }
        break;
    }
  }
}

}  // namespace

JsonScan ScanJsonValue(std::string_view text, StringBytes strings) {
  return Scanner(text, strings).Run();
}

bool IsOneJsonValue(std::string_view text, StringBytes strings) {
  const JsonScan scan = ScanJsonValue(text, strings);
  if (!scan.ok) return false;
  for (size_t i = scan.end; i < text.size(); ++i) {
    const char c = text[i];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
  }
  return true;
}

}  // namespace morvalen::fuzz

#include "bench/loadgen/wire.h"

#include <algorithm>
#include <utility>

namespace morvalen::loadgen {
namespace {

// Letters and digits only: nothing the encoder escapes, nothing that needs care in a log line.
std::string Filler(size_t n) {
  static constexpr std::string_view kAlphabet =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string s(n, 'a');
  for (size_t i = 0; i < n; ++i) s[i] = kAlphabet[i % kAlphabet.size()];
  return s;
}

// Fixed width, zero padded: the sequence number's parameter has the same size in every request.
void AppendSeq(uint64_t seq, std::string& out) {
  char digits[Wire::kSeqDigits];
  for (size_t i = Wire::kSeqDigits; i > 0; --i, seq /= 10) digits[i - 1] = char('0' + seq % 10);
  out.append(digits, Wire::kSeqDigits);
}

void AppendId(uint64_t seq, std::string& out) {
  char digits[20];
  size_t n = 0;
  do {
    digits[sizeof digits - ++n] = char('0' + seq % 10);
    seq /= 10;
  } while (seq > 0);
  out.append(digits + sizeof digits - n, n);
}

}  // namespace

Wire::Wire(WireOptions options) : options_(std::move(options)) {
  options_.params = std::max(options_.params, 1);
  options_.params_size = std::max(options_.params_size, kSeqDigits);
  const size_t rest = options_.params_size - kSeqDigits;
  if (options_.params == 1) {
    first_filler_ = Filler(rest);
  } else {
    const size_t others = static_cast<size_t>(options_.params - 1);
    for (size_t i = 0; i < others; ++i)
      filler_sizes_.push_back(rest / others + (i < rest % others));
    filler_ = Filler(rest);
  }
  request_head_ = "{\"protocol\":\"" + options_.protocol + "\",\"method\":\"" + options_.method +
                  "\",\"params\":[";
  expected_head_ =
      "{\"protocol\":\"" + options_.protocol + "\",\"result\":\"" + options_.method + "(";
  error_head_ = "{\"protocol\":\"" + options_.protocol + "\",\"error\":";
}

void Wire::appendParams(uint64_t seq, std::string& out, char separator, bool quoted) const {
  if (quoted) out += '"';
  AppendSeq(seq, out);
  out += first_filler_;
  if (quoted) out += '"';
  size_t at = 0;
  for (size_t size : filler_sizes_) {
    out += separator;
    if (quoted) out += '"';
    out.append(filler_, at, size);
    at += size;
    if (quoted) out += '"';
  }
}

void Wire::BuildRequest(uint64_t seq, std::string& out) const {
  out.assign(request_head_);
  appendParams(seq, out, ',', true);
  out += "],\"id\":";
  AppendId(seq, out);
  out += '}';
}

void Wire::BuildExpected(uint64_t seq, std::string& out) const {
  out.assign(expected_head_);
  const size_t result_start = out.size() - options_.method.size() - 1;
  appendParams(seq, out, ',', false);
  out += ')';
  const size_t result_length = out.size() - result_start;
  if (result_length < options_.result_size) out.append(options_.result_size - result_length, 'x');
  out += "\",\"id\":";
  AppendId(seq, out);
  out += '}';
}

Verdict Wire::Check(uint64_t seq, std::string_view answer, std::string& scratch) const {
  BuildExpected(seq, scratch);
  if (answer == scratch) return Verdict::kOk;
  scratch.assign(",\"id\":");
  AppendId(seq, scratch);
  scratch += '}';
  const bool ends_with_id =
      answer.size() >= scratch.size() && answer.substr(answer.size() - scratch.size()) == scratch;
  if (ends_with_id && answer.substr(0, error_head_.size()) == error_head_) return Verdict::kError;
  return Verdict::kWrong;
}

}  // namespace morvalen::loadgen

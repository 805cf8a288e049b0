#include "bench/loadgen/wire.h"

#include <algorithm>
#include <utility>
#include <vector>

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
  // Takes exactly 12 steps from the right, whatever the value: 42 gives 000000000042, and digits
  // beyond the twelfth are dropped.
  for (size_t i = Wire::kSeqDigits; i > 0; --i, seq /= 10) digits[i - 1] = char('0' + seq % 10);
  out.append(digits, Wire::kSeqDigits);
}

void AppendId(uint64_t seq, std::string& out) {
  // 20 digits hold the largest uint64_t. They are written from the end backwards, and the do-while
  // gives 0 its one digit.
  char digits[20];
  size_t n = 0;
  do {
    digits[sizeof digits - ++n] = char('0' + seq % 10);
    seq /= 10;
  } while (seq > 0);
  out.append(digits + sizeof digits - n, n);
}

// A message whose head ends in its sequence number, then the shared middle, then `close` (what
// ends the params or the result) and its id.
void FillParts(std::string_view head, std::string_view middle, std::string_view close, uint64_t seq,
               Parts& out) {
  out.head.assign(head);
  AppendSeq(seq, out.head);
  out.middle = middle;
  out.tail.assign(close);
  AppendId(seq, out.tail);
  out.tail += '}';
}

void Join(const Parts& parts, std::string& out) {
  out.reserve(parts.size());
  out.assign(parts.head);
  out.append(parts.middle);
  out.append(parts.tail);
}

}  // namespace

Wire::Wire(WireOptions options) : options_(std::move(options)) {
  options_.params = std::max(options_.params, 1);
  // Without this minimum the subtraction that yields the filler's size would wrap around.
  options_.params_size = std::max(options_.params_size, kSeqDigits);
  // The first parameter is the sequence number, then the filler that makes up the size: in the
  // first parameter when it is the only one, else spread over the others.
  const size_t rest = options_.params_size - kSeqDigits;
  // The views in params point into filler, which must live until the loop that builds the middles
  // has copied them.
  const std::string filler = Filler(rest);
  std::vector<std::string_view> params;
  if (options_.params == 1) {
    params.push_back(filler);
  } else {
    // Stands for the sequence number, whose digits each message brings in its head.
    params.push_back({});
    const size_t others = static_cast<size_t>(options_.params - 1);
    size_t at = 0;
    for (size_t i = 0; i < others; ++i) {
      // The first rest % others parameters take one byte more: 20 bytes over 3 parameters give 7,
      // 7 and 6.
      const size_t size = rest / others + (i < rest % others);
      params.push_back(std::string_view(filler).substr(at, size));
      at += size;
    }
  }
  request_middle_.reserve(options_.params_size + 3 * params.size());
  expected_middle_.reserve(options_.params_size + params.size());
  // Both middles start right after the sequence number's digits, so the first pass closes its
  // quote in the request. For two parameters and the filler abcd the request's middle is ","abcd"
  // and the answer's is ,abcd) before padding.
  for (size_t i = 0; i < params.size(); ++i) {
    if (i > 0) request_middle_ += ",\"";
    request_middle_ += params[i];
    request_middle_ += '"';
    if (i > 0) expected_middle_ += ',';
    expected_middle_ += params[i];
  }
  expected_middle_ += ')';
  // The backend's result is "target.method(params joined by ',')"; padded to result_size.
  const size_t result_length = options_.method.size() + 1 + kSeqDigits + expected_middle_.size();
  if (result_length < options_.result_size) {
    expected_middle_.append(options_.result_size - result_length, 'x');
  }
  request_head_ = "{\"protocol\":\"" + options_.protocol + "\",\"method\":\"" + options_.method +
                  "\",\"params\":[\"";
  expected_head_ =
      "{\"protocol\":\"" + options_.protocol + "\",\"result\":\"" + options_.method + "(";
  // Stops before the error object, so a record matches whatever its code and message are.
  error_head_ = "{\"protocol\":\"" + options_.protocol + "\",\"error\":";
}

void Wire::RequestParts(uint64_t seq, Parts& out) const {
  FillParts(request_head_, request_middle_, "],\"id\":", seq, out);
}

void Wire::ExpectedParts(uint64_t seq, Parts& out) const {
  if (options_.echo) return RequestParts(seq, out);
  FillParts(expected_head_, expected_middle_, "\",\"id\":", seq, out);
}

void Wire::BuildRequest(uint64_t seq, std::string& out) const {
  Parts parts;
  RequestParts(seq, parts);
  Join(parts, out);
}

void Wire::BuildExpected(uint64_t seq, std::string& out) const {
  Parts parts;
  ExpectedParts(seq, parts);
  Join(parts, out);
}

Verdict Wire::Check(uint64_t seq, std::string_view answer) const {
  AnswerCheck check(*this, seq);
  check.Feed(answer);
  return check.Finish();
}

AnswerCheck::AnswerCheck(const Wire& wire, uint64_t seq) : wire_(wire) {
  wire.ExpectedParts(seq, expected_);
  // At most 27 bytes, 6 for the key and its punctuation, 20 digits and a brace, so the 32-byte
  // ring can hold it whole.
  id_tail_.assign(",\"id\":");
  AppendId(seq, id_tail_);
  id_tail_ += '}';
}

void AnswerCheck::Feed(std::string_view chunk) {
  if (prefix_.size() < kPrefix) {
    prefix_.append(chunk.substr(0, kPrefix - prefix_.size()));
  }
  // Only the chunk's last 32 bytes can survive in the ring. Each goes to its offset in the whole
  // answer modulo 32, so fed_ must not advance before this loop.
  for (size_t i = chunk.size() > suffix_.size() ? chunk.size() - suffix_.size() : 0;
       i < chunk.size(); ++i) {
    suffix_[(fed_ + i) % suffix_.size()] = chunk[i];
  }
  // Compare the chunk with the expected bytes at the same offset, piece by piece.
  size_t at = fed_;
  fed_ += chunk.size();
  // The prefix and the ring are already up to date here: an error record stops matching early, yet
  // Finish still needs its start and its end.
  if (!matches_) return;
  if (fed_ > expected_.size()) {
    matches_ = false;
    return;
  }
  for (std::string_view piece :
       {std::string_view(expected_.head), expected_.middle, std::string_view(expected_.tail)}) {
    if (chunk.empty()) break;
    // Skips pieces that earlier chunks covered, turning the offset into one within the current
    // piece: after a head of 50 bytes, offset 60 becomes 10 in the middle.
    if (at >= piece.size()) {
      at -= piece.size();
      continue;
    }
    const size_t n = std::min(chunk.size(), piece.size() - at);
    if (chunk.substr(0, n) != piece.substr(at, n)) {
      matches_ = false;
      return;
    }
    chunk.remove_prefix(n);
    at = 0;
  }
}

Verdict AnswerCheck::Finish() const {
  // An answer cut short has matched so far, hence the length check.
  if (matches_ && fed_ == expected_.size()) return Verdict::kOk;
  const std::string& head = wire_.error_head();
  // The length test also keeps the offset computed in the loop from going below zero.
  if (fed_ < head.size() + id_tail_.size() || prefix_.compare(0, head.size(), head) != 0) {
    return Verdict::kWrong;
  }
  // The ring holds the last bytes fed: compare its end with the id.
  for (size_t i = 0; i < id_tail_.size(); ++i) {
    const size_t offset = fed_ - id_tail_.size() + i;
    if (suffix_[offset % suffix_.size()] != id_tail_[i]) return Verdict::kWrong;
  }
  return Verdict::kError;
}

}  // namespace morvalen::loadgen

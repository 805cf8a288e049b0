// The requests the load generator sends and the exact answers it expects back.
//
// A request carries a sequence number twice: as its "id" and as the first parameter, so an answer
// proves both that the id was echoed and that the backend saw this very request. Parameters are
// plain letters and digits, which the gateway's encoder leaves unescaped: the expected answer is
// known byte for byte.
//
// Everything after the sequence number up to the id is the same in every request, and so is its
// counterpart in the answer: a request is a small head, a middle shared by all, and a small tail,
// so a 4 MiB request costs each connection a few dozen bytes of its own, and an answer is checked
// piece by piece as it arrives, without the expected bytes being built.
//
// Thread-safety: a Wire is immutable after construction; Build* write only into the caller's
// buffer, and an AnswerCheck belongs to one connection.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace morvalen::loadgen {

struct WireOptions {
  std::string protocol = "p";
  std::string method = "bench.echo";  // target.method
  int params = 2;                     // at least 1
  size_t params_size = 32;            // bytes of all parameters together, at least kSeqDigits
  size_t result_size = 0;             // the backend pads its result with 'x' to this many bytes
  bool echo = false;                  // the answer is the request itself (an echo server's)
};

enum class Verdict { kOk, kError, kWrong };

// One message as three pieces: `middle` is the Wire's own, shared by every message.
struct Parts {
  std::string head;
  std::string_view middle;
  std::string tail;

  size_t size() const { return head.size() + middle.size() + tail.size(); }
};

class Wire {
 public:
  static constexpr size_t kSeqDigits = 12;

  explicit Wire(WireOptions options);

  void RequestParts(uint64_t seq, Parts& out) const;
  void ExpectedParts(uint64_t seq, Parts& out) const;
  void BuildRequest(uint64_t seq, std::string& out) const;
  void BuildExpected(uint64_t seq, std::string& out) const;
  // kOk only for the exact expected bytes; an error record for this id is kError; anything
  // else (another id, another result, malformed) is kWrong.
  Verdict Check(uint64_t seq, std::string_view answer) const;

  const WireOptions& options() const { return options_; }
  const std::string& error_head() const { return error_head_; }

 private:
  WireOptions options_;
  std::string request_head_;     // up to the sequence number's opening quote
  std::string request_middle_;   // after the sequence number, up to the id
  std::string expected_head_;    // up to the sequence number
  std::string expected_middle_;  // after it, up to the id
  std::string error_head_;
};

// Checks one answer fed in chunks as it is read, keeping only its first bytes (for an error
// record's head and the report's sample) and its last ones (for the id).
class AnswerCheck {
 public:
  AnswerCheck(const Wire& wire, uint64_t seq);

  void Feed(std::string_view chunk);
  Verdict Finish() const;
  // The answer's first bytes, for the report's sample of a wrong or error answer.
  std::string_view Sample() const { return prefix_; }
  size_t size() const { return fed_; }

 private:
  static constexpr size_t kPrefix = 512;

  const Wire& wire_;
  Parts expected_;
  std::string id_tail_;  // `,"id":ID}`, what an error record for this id ends with
  size_t fed_ = 0;
  bool matches_ = true;  // every byte so far was the expected one
  std::string prefix_;
  std::array<char, 32> suffix_{};  // the last bytes, as a ring
};

}  // namespace morvalen::loadgen

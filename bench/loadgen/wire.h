// The requests the load generator sends and the exact answers it expects back.
//
// A request carries a sequence number twice: as its "id" and as the first parameter, so an answer
// proves both that the id was echoed and that the backend saw this very request. Parameters are
// plain letters and digits, which the gateway's encoder leaves unescaped: the expected answer is
// known byte for byte.
//
// Thread-safety: a Wire is immutable after construction; Build* write only into the caller's
// buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace morvalen::loadgen {

struct WireOptions {
  std::string protocol = "p";
  std::string method = "bench.echo";  // target.method
  int params = 2;                     // at least 1
  size_t params_size = 32;            // bytes of all parameters together, at least kSeqDigits
  size_t result_size = 0;             // the backend pads its result with 'x' to this many bytes
};

enum class Verdict { kOk, kError, kWrong };

class Wire {
 public:
  static constexpr size_t kSeqDigits = 12;

  explicit Wire(WireOptions options);

  void BuildRequest(uint64_t seq, std::string& out) const;
  void BuildExpected(uint64_t seq, std::string& out) const;
  // kOk only for the exact expected bytes; an error record for this id is kError; anything
  // else (another id, another result, malformed) is kWrong.
  Verdict Check(uint64_t seq, std::string_view answer, std::string& scratch) const;

  const WireOptions& options() const { return options_; }

 private:
  void appendParams(uint64_t seq, std::string& out, char separator, bool quoted) const;

  WireOptions options_;
  std::string filler_;        // the bytes of the parameters after the first, back to back
  std::string first_filler_;  // appended to the sequence number when it is the only parameter
  std::string request_head_;
  std::string expected_head_;
  std::string error_head_;
  std::vector<size_t> filler_sizes_;
};

}  // namespace morvalen::loadgen

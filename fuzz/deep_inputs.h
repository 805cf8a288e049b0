// Inputs too large to commit as seed files: nesting as deep as the read limits allow, the longest
// messages and the most frames that fit. The replay test runs them in full, and scripts/fuzz
// writes them (fuzz_deep_seeds) to the seed directories of the fuzzers.
#pragma once

#include <string>
#include <vector>

namespace morvalen::fuzz {

struct DeepInput {
  std::string target;  // fuzz_protocol, fuzz_websocket, fuzz_http or fuzz_config
  std::string name;
  std::string bytes;
};

std::vector<DeepInput> DeepInputs();

}  // namespace morvalen::fuzz

// libFuzzer entry of fuzz_protocol; the check is in fuzz/protocol_target.h.
#include <cstddef>
#include <cstdint>

#include "fuzz/property.h"
#include "fuzz/protocol_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return morvalen::fuzz::RunForFuzzer(&morvalen::fuzz::CheckProtocol, data, size);
}

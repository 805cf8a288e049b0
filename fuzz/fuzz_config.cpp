// libFuzzer entry of fuzz_config; the check is in fuzz/config_target.h.
#include <cstddef>
#include <cstdint>

#include "fuzz/config_target.h"
#include "fuzz/property.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return morvalen::fuzz::RunForFuzzer(&morvalen::fuzz::CheckConfig, data, size);
}

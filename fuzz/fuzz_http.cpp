// libFuzzer entry of fuzz_http; the check is in fuzz/http_target.h.
#include <cstddef>
#include <cstdint>

#include "fuzz/http_target.h"
#include "fuzz/property.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return morvalen::fuzz::RunForFuzzer(&morvalen::fuzz::CheckHttp, data, size);
}

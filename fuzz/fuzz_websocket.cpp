// libFuzzer entry of fuzz_websocket; the check is in fuzz/websocket_target.h.
#include <cstddef>
#include <cstdint>

#include "fuzz/property.h"
#include "fuzz/websocket_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return morvalen::fuzz::RunForFuzzer(&morvalen::fuzz::CheckWebsocket, data, size);
}

// fuzz_websocket: arbitrary bytes from a peer after a valid handshake, read by a Connection until
// reading fails.
//
// Input: one settings byte, then the bytes the peer sends (followed by the end of its stream).
// Bits 0-1 of the settings pick the read buffer size (256, 300, 4096 or 65536 bytes), bits 2-3
// the read limit (none, 125, 1024 or 65536 bytes), bits 4-5 how the peer sends (all at once, or in
// pieces of 3, 61 or 1000 bytes), bit 6 how the connection is read: clear, the gateway's way
// (NextReaderUntilIdle, parked in WaitReadable whenever it gives no message yet), set, awaited in
// NextReader.
//
// Properties: reading ends, with no hang, no growth beyond what arrived, and exactly as an
// independent reading of RFC 6455 says (fuzz/websocket_model.h): the same data messages, the same
// pongs and close frames sent back, the same ending (the peer's close code and reason, 1006
// "unexpected EOF", the read limit, or a protocol violation); every later read fails the same way.
#pragma once

#include <string_view>

#include "commons/error.h"

namespace morvalen::fuzz {

Error CheckWebsocket(std::string_view input);

}  // namespace morvalen::fuzz

// What RFC 6455 says a server must make of the bytes a client sends after the handshake, worked
// out apart from the connection's code: the data messages it delivers, the control frames it
// answers with, and how reading ends. The fuzz check holds the connection to this model.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace morvalen::fuzz {

struct WsMessage {
  int type = 0;  // 1 text, 2 binary
  std::string data;
  bool operator==(const WsMessage&) const = default;
};

// A frame the server sends: its opcode and payload.
struct WsFrame {
  int opcode = 0;
  std::string payload;
  bool operator==(const WsFrame&) const = default;
};

enum class WsEnd {
  kClose,      // the peer's close frame: close error with its code and reason
  kEof,        // the stream ended: close error 1006 "unexpected EOF"
  kReadLimit,  // "websocket: read limit exceeded", after a close frame with 1009
  kViolation,  // a protocol violation, after a close frame with 1002
};

struct WsOutcome {
  std::vector<WsMessage> messages;
  std::vector<WsFrame> answers;  // pongs, then the closing frame if any
  int pongs_received = 0;
  WsEnd end = WsEnd::kEof;
  int close_code = 0;  // kClose: the peer's code, 1005 when it sent none
  std::string close_reason;
};

// The outcome of reading `stream` to its end with the given read limit (0 or less: none).
WsOutcome ModelWebsocketRead(std::string_view stream, int64_t read_limit);

// Splits what a server wrote into frames; false when it is not a sequence of final, unmasked
// frames with defined opcodes (a frame cut short at the end counts as malformed).
bool ParseServerFrames(std::string_view bytes, std::vector<WsFrame>* frames);

}  // namespace morvalen::fuzz

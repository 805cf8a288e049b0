// The RFC 6455 frame format as the server side sees it: the opcodes and close codes, parsing and
// checking client frame headers, unmasking payloads, writing unmasked server frame headers, and
// the rules for close frames. Pure functions over bytes; the connection (websocket/connection.cpp)
// drives them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "commons/error.h"

namespace morvalen::websocket {

// Message types are the RFC 6455 opcodes of the frames that carry them.
enum MessageType : int {
  TextMessage = 1,
  BinaryMessage = 2,
  CloseMessage = 8,
  PingMessage = 9,
  PongMessage = 10,
};
// The opcode of the frames after the first of a fragmented message.
inline constexpr int kContinuationOpcode = 0;

inline bool IsControlOpcode(int opcode) { return opcode >= 8; }

// Close status codes used by the connection.
enum CloseCode : int {
  CloseNormalClosure = 1000,
  CloseGoingAway = 1001,
  CloseProtocolError = 1002,
  CloseNoStatusReceived = 1005,
  CloseAbnormalClosure = 1006,
  CloseMessageTooBig = 1009,
};

// The longest header a frame can have: 2 bytes, 8 of extended length, 4 of masking key.
inline constexpr size_t kMaxFrameHeaderSize = 14;
// Control frames carry at most this many payload bytes.
inline constexpr size_t kMaxControlPayload = 125;

struct FrameHeader {
  bool fin = false;
  uint8_t rsv = 0;  // the three reserved bits, in the positions they have in the first byte
  uint8_t opcode = 0;
  bool masked = false;
  uint64_t length = 0;
  uint8_t mask[4] = {0, 0, 0, 0};
  size_t size = 0;  // bytes the header occupies on the wire
};

// How many header bytes follow from the first two bytes of a frame (both must be available).
size_t FrameHeaderSize(const uint8_t* first_two);

// Decodes a complete header of FrameHeaderSize(data) bytes.
FrameHeader DecodeFrameHeader(const uint8_t* data);

// Checks a client frame header against the framing rules, given whether a fragmented data
// message is in progress. Fails with a short text naming the violation (sent in the 1002 close
// frame).
Error CheckClientFrame(const FrameHeader& header, bool in_message);

// Writes the header of an unmasked, final server frame into `out` (at least 10 bytes) and
// returns its size.
size_t EncodeServerFrameHeader(uint8_t* out, int opcode, uint64_t length);

// XORs `data` with the masking key; `offset` is the position of data[0] within the frame's
// payload, so a payload may be unmasked piecewise as it arrives.
void ApplyMask(char* data, size_t size, const uint8_t mask[4], uint64_t offset);

// True for the close codes a peer may send: 1000-1003, 1007-1013 and 3000-4999.
bool IsValidReceivedCloseCode(int code);

// The status code and reason of a received close frame's payload.
struct CloseFrame {
  int code = 0;  // 1005 when the payload is empty
  std::string_view reason;
};

// Parses a close frame's payload; fails with the violation's text.
Result<CloseFrame> ParseClosePayload(std::string_view payload);

}  // namespace morvalen::websocket

/*
 * Translates between wire bytes and FrameHeader, and rejects what the protocol forbids. For a
 * received frame, FrameHeaderSize tells from two bytes how many to gather, DecodeFrameHeader reads
 * them, CheckClientFrame judges the result and ApplyMask uncovers the payload. ParseClosePayload
 * needs a close payload already unmasked. No state is kept here, so the caller tracks the message
 * in progress and the payload offset.
 */
#include "websocket/frame.h"

#include <cstring>

#include "commons/utf8.h"

namespace morvalen::websocket {
namespace {

constexpr uint8_t kFinBit = 0x80;
constexpr uint8_t kRsvBits = 0x70;
constexpr uint8_t kOpcodeBits = 0x0f;
constexpr uint8_t kMaskBit = 0x80;
constexpr uint8_t kLengthBits = 0x7f;
// Length values 126 and 127 are markers for a 2-byte or 8-byte length that follows; smaller values
// are the length itself.
constexpr uint8_t kLength16 = 126;
constexpr uint8_t kLength64 = 127;

bool IsDefinedOpcode(uint8_t opcode) {
  switch (opcode) {
    case kContinuationOpcode:
    case TextMessage:
    case BinaryMessage:
    case CloseMessage:
    case PingMessage:
    case PongMessage:
      return true;
    default:
      return false;
  }
}

// The first byte is the most significant: 0x01 0x2c gives 300. More than 8 bytes would overflow
// the result.
uint64_t ReadBigEndian(const uint8_t* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

// A second byte of 0xfe means masked with marker 126, so the header takes 2 + 2 + 4 = 8 bytes.
size_t FrameHeaderSize(const uint8_t* first_two) {
  size_t size = 2;
  const uint8_t len = first_two[1] & kLengthBits;
  if (len == kLength16) size += 2;
  if (len == kLength64) size += 8;
  if (first_two[1] & kMaskBit) size += 4;
  return size;
}

FrameHeader DecodeFrameHeader(const uint8_t* data) {
  FrameHeader h;
  h.fin = (data[0] & kFinBit) != 0;
  h.rsv = data[0] & kRsvBits;
  h.opcode = data[0] & kOpcodeBits;
  h.masked = (data[1] & kMaskBit) != 0;
  const uint8_t len = data[1] & kLengthBits;
  size_t pos = 2;
  if (len == kLength16) {
    h.length = ReadBigEndian(data + pos, 2);
    pos += 2;
  } else if (len == kLength64) {
    h.length = ReadBigEndian(data + pos, 8);
    pos += 8;
  } else {
    h.length = len;
  }
  if (h.masked) {
    std::memcpy(h.mask, data + pos, 4);
    pos += 4;
  }
  h.size = pos;
  return h;
}

Error CheckClientFrame(const FrameHeader& h, bool in_message) {
  // No extension is ever negotiated, so every reserved bit must be clear.
  if (h.rsv != 0) return Error::New("reserved bits set");
  if (!IsDefinedOpcode(h.opcode)) return Error::New("undefined opcode");
  if (!h.masked) return Error::New("client frame not masked");
  if (h.length >> 63) return Error::New("frame length too large");
  // Control frames return before the continuation checks, since a ping or close may arrive between
  // the fragments of a message.
  if (IsControlOpcode(h.opcode)) {
    if (h.length > kMaxControlPayload) return Error::New("control frame longer than 125 bytes");
    if (!h.fin) return Error::New("fragmented control frame");
    return Error();
  }
  if (h.opcode == kContinuationOpcode && !in_message) {
    return Error::New("continuation frame outside a message");
  }
  if (h.opcode != kContinuationOpcode && in_message) {
    return Error::New("new message before the last one ended");
  }
  return Error();
}

// Picks the shortest length form: 125 takes a 2-byte header, 300 takes 4 (126, 0x01, 0x2c) and
// 65536 takes 10.
size_t EncodeServerFrameHeader(uint8_t* out, int opcode, uint64_t length) {
  out[0] = kFinBit | static_cast<uint8_t>(opcode & kOpcodeBits);
  if (length < kLength16) {
    out[1] = static_cast<uint8_t>(length);
    return 2;
  }
  if (length <= 0xffff) {
    out[1] = kLength16;
    out[2] = static_cast<uint8_t>(length >> 8);
    out[3] = static_cast<uint8_t>(length);
    return 4;
  }
  out[1] = kLength64;
  for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<uint8_t>(length >> (56 - 8 * i));
  return 10;
}

void ApplyMask(char* data, size_t size, const uint8_t mask[4], uint64_t offset) {
  uint8_t key[8];
  // With offset 5 the key starts at mask[1], so a piece continues where the previous one stopped.
  for (int i = 0; i < 8; ++i) key[i] = mask[(offset + i) & 3];
  size_t i = 0;
  // Eight bytes at a time: the key rotated to `offset` repeats every four bytes.
  if (size >= 8) {
    uint64_t wide;
    // Key and data are loaded the same way, so the XOR is right in either byte order; memcpy also
    // permits unaligned data.
    std::memcpy(&wide, key, 8);
    for (; i + 8 <= size; i += 8) {
      uint64_t chunk;
      std::memcpy(&chunk, data + i, 8);
      chunk ^= wide;
      std::memcpy(data + i, &chunk, 8);
    }
  }
  // Here i is a multiple of 8, so the key restarts at key[0]: of 13 bytes, the last 5 are done
  // here.
  for (; i < size; ++i) data[i] = static_cast<char>(data[i] ^ key[i & 7]);
}

// 1005 and 1006 are left out because they only report a missing code or a lost connection locally
// and may not be sent.
bool IsValidReceivedCloseCode(int code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1013) ||
         (code >= 3000 && code <= 4999);
}

Result<CloseFrame> ParseClosePayload(std::string_view payload) {
  CloseFrame frame;
  if (payload.empty()) {
    frame.code = CloseNoStatusReceived;
    return frame;
  }
  if (payload.size() == 1) return Error::New("close frame payload of one byte");
  const auto* p = reinterpret_cast<const uint8_t*>(payload.data());
  frame.code = (p[0] << 8) | p[1];
  if (!IsValidReceivedCloseCode(frame.code)) return Error::New("invalid close code");
  // The reason is a view into the payload and lives only as long as those bytes.
  frame.reason = payload.substr(2);
  if (!IsValidUtf8(frame.reason)) return Error::New("close reason not valid UTF-8");
  return frame;
}

}  // namespace morvalen::websocket

/*
 * Predicts what a server does with a client's byte stream by walking it frame by frame.
 * ModelWebsocketRead reads a header, checks it against the framing rules and the read limit, and
 * only then takes the payload, which joins a message, adds an answer or ends the reading. EndWith
 * records each ending together with the close frame it calls for. ParseServerFrames uses the same
 * header reader for the opposite direction, where frames must be unmasked.
 */
#include "fuzz/websocket_model.h"

#include "fuzz/utf8.h"

namespace morvalen::fuzz {
namespace {

struct Header {
  bool fin = false;
  int rsv = 0;
  int opcode = 0;
  bool masked = false;
  uint64_t length = 0;
  uint8_t mask[4] = {0, 0, 0, 0};
};

// Reads a frame header at `pos`; false when the stream ends inside it.
bool ReadHeader(std::string_view s, size_t* pos, Header* h) {
  auto byte = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  size_t p = *pos;
  // Callers keep the position within the stream, so the subtraction cannot wrap. On failure the
  // position is left where it was.
  if (s.size() - p < 2) return false;
  h->fin = byte(p) & 0x80;
  h->rsv = (byte(p) >> 4) & 7;
  h->opcode = byte(p) & 0x0f;
  h->masked = byte(p + 1) & 0x80;
  const int len7 = byte(p + 1) & 0x7f;
  p += 2;
  // 126 and 127 are not lengths but announce a big-endian length of two or eight bytes: 126
  // followed by 01 00 means 256.
  const size_t extra = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
  if (s.size() - p < extra + (h->masked ? 4 : 0)) return false;
  h->length = len7 < 126 ? static_cast<uint64_t>(len7) : 0;
  for (size_t i = 0; i < extra; ++i) h->length = (h->length << 8) | byte(p + i);
  p += extra;
  if (h->masked) {
    for (int i = 0; i < 4; ++i) h->mask[i] = byte(p + i);
    p += 4;
  }
  *pos = p;
  return true;
}

bool IsControl(int opcode) { return opcode >= 8; }

bool IsDefined(int opcode) {
  return opcode == 0 || opcode == 1 || opcode == 2 || opcode == 8 || opcode == 9 || opcode == 10;
}

// A frame header that breaks the framing rules, given whether a fragmented message is open.
bool Violates(const Header& h, bool in_message) {
  if (h.rsv != 0 || !IsDefined(h.opcode) || !h.masked) return true;
  if (h.length >> 63) return true;  // the most significant bit must be 0
  if (IsControl(h.opcode)) return h.length > 125 || !h.fin;
  // A continuation needs an open message; a text or binary frame needs that none is open.
  return h.opcode == 0 ? !in_message : in_message;
}

// 1004 to 1006 are refused, so the 1005 that ReadClose reports for an empty payload can never come
// from the wire.
bool ValidCloseCode(int code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1013) ||
         (code >= 3000 && code <= 4999);
}

// High byte first: 1002 becomes 03 EA.
std::string CloseWithCode(int code) {
  return std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
}

std::string Unmasked(std::string_view payload, const uint8_t mask[4], uint64_t offset) {
  std::string out(payload);
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<char>(out[i] ^ mask[(offset + i) % 4]);
  return out;
}

// An end of stream adds no answer. A close without a code is answered with an empty payload, since
// 1005 may not be sent.
void EndWith(WsOutcome& out, WsEnd end, int code) {
  out.end = end;
  if (end == WsEnd::kViolation) out.answers.push_back({8, CloseWithCode(1002)});
  if (end == WsEnd::kReadLimit) out.answers.push_back({8, CloseWithCode(1009)});
  if (end == WsEnd::kClose) {
    out.close_code = code;
    out.answers.push_back({8, code == 1005 ? std::string() : CloseWithCode(code)});
  }
}

// A close frame's payload: false (a violation) for one byte, a code peers may not send, or a
// reason that is not UTF-8.
bool ReadClose(std::string_view payload, int* code, std::string* reason) {
  if (payload.empty()) {
    *code = 1005;
    return true;
  }
  if (payload.size() == 1) return false;
  *code = (static_cast<uint8_t>(payload[0]) << 8) | static_cast<uint8_t>(payload[1]);
  *reason = std::string(payload.substr(2));
  return ValidCloseCode(*code) && IsValidUtf8(*reason);
}

}  // namespace

WsOutcome ModelWebsocketRead(std::string_view s, int64_t read_limit) {
  WsOutcome out;
  size_t pos = 0;
  bool in_message = false;
  WsMessage message;
  for (;;) {
    Header h;
    if (!ReadHeader(s, &pos, &h)) {
      EndWith(out, WsEnd::kEof, 0);
      return out;
    }
    if (Violates(h, in_message)) {
      EndWith(out, WsEnd::kViolation, 0);
      return out;
    }
    // The limit covers the whole message, fragments included, but not control frames. Violates has
    // already refused lengths of 2^63 or more, so the sum cannot wrap. This comes before the check
    // for missing payload, so an oversized frame that is also cut short ends with the read limit.
    if (!IsControl(h.opcode) && read_limit > 0 &&
        message.data.size() + h.length > static_cast<uint64_t>(read_limit)) {
      EndWith(out, WsEnd::kReadLimit, 0);
      return out;
    }
    if (s.size() - pos < h.length) {
      EndWith(out, WsEnd::kEof, 0);
      return out;
    }
    const std::string payload = Unmasked(s.substr(pos, h.length), h.mask, 0);
    pos += h.length;
    if (h.opcode == 9) {
      out.answers.push_back({10, payload});
    } else if (h.opcode == 10) {
      ++out.pongs_received;
    } else if (h.opcode == 8) {
      int code = 0;
      if (!ReadClose(payload, &code, &out.close_reason)) {
        // ReadClose stores the reason before it judges it, so a refused one must be removed.
        out.close_reason.clear();
        EndWith(out, WsEnd::kViolation, 0);
      } else {
        EndWith(out, WsEnd::kClose, code);
      }
      return out;
    } else {
      if (!in_message) message = WsMessage{h.opcode, {}};
      message.data += payload;
      in_message = !h.fin;
      if (h.fin) {
        out.messages.push_back(std::move(message));
        // The limit check adds to the size of this message, so it must be empty before the next
        // one starts.
        message = WsMessage{};
      }
    }
  }
}

bool ParseServerFrames(std::string_view bytes, std::vector<WsFrame>* frames) {
  size_t pos = 0;
  while (pos < bytes.size()) {
    Header h;
    if (!ReadHeader(bytes, &pos, &h)) return false;
    // Every frame must be final, so a continuation has nothing to continue. Frames read before a
    // failure stay in the output.
    if (!h.fin || h.rsv != 0 || h.masked || !IsDefined(h.opcode) || h.opcode == 0) return false;
    if (bytes.size() - pos < h.length) return false;
    frames->push_back({h.opcode, std::string(bytes.substr(pos, h.length))});
    pos += h.length;
  }
  return true;
}

}  // namespace morvalen::fuzz

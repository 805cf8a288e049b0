/*
 * Computes the value a WebSocket server returns to prove it understood the client's key.
 * ComputeAcceptKey joins the key and a fixed GUID, hashes the result with Sha1 and passes the raw
 * 20-byte digest, not its hex form, to Base64Encode. The functions share no mutable state.
 */
#include "server/websocket_accept.h"

#include <cstdint>

namespace morvalen::server::websocket {
namespace {

constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// `n` must stay within 1 to 31, since shifting a 32-bit value by 32 is undefined; the callers here
// use 1, 5 and 30.
uint32_t RotateLeft(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

// Folds one 64-byte block into `state`, so blocks must be fed in message order. Words are
// assembled big-endian by hand, which keeps the result independent of the host's byte order.
void Sha1Block(const uint8_t* block, uint32_t state[5]) {
  uint32_t w[80];
  for (int i = 0; i < 16; ++i) {
    w[i] = (uint32_t{block[4 * i]} << 24) | (uint32_t{block[4 * i + 1]} << 16) |
           (uint32_t{block[4 * i + 2]} << 8) | uint32_t{block[4 * i + 3]};
  }
  for (int i = 16; i < 80; ++i) w[i] = RotateLeft(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
  for (int i = 0; i < 80; ++i) {
    uint32_t f, k;
    if (i < 20) {
      f = (b & c) | (~b & d);
      k = 0x5a827999;
    } else if (i < 40) {
      f = b ^ c ^ d;
      k = 0x6ed9eba1;
    } else if (i < 60) {
      f = (b & c) | (b & d) | (c & d);
      k = 0x8f1bbcdc;
    } else {
      f = b ^ c ^ d;
      k = 0xca62c1d6;
    }
    const uint32_t t = RotateLeft(a, 5) + f + e + k + w[i];
    e = d;
    d = c;
    c = RotateLeft(b, 30);
    b = a;
    a = t;
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
}

}  // namespace

std::string Sha1(std::string_view data) {
  uint32_t state[5] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};
  const auto* p = reinterpret_cast<const uint8_t*>(data.data());
  size_t n = data.size();
  size_t i = 0;
  for (; i + 64 <= n; i += 64) Sha1Block(p + i, state);
  // The tail, the 0x80 marker and the bit length fill one or two final blocks.
  uint8_t tail[128] = {};
  const size_t rest = n - i;
  for (size_t j = 0; j < rest; ++j) tail[j] = p[i + j];
  tail[rest] = 0x80;
  // The marker takes one byte and the length eight: 55 remaining bytes still fit in 64, while 56
  // need 65 and spill into a second block.
  const size_t tail_size = rest + 1 + 8 <= 64 ? 64 : 128;
  const uint64_t bits = static_cast<uint64_t>(n) * 8;
  // Writes the bit count big-endian into the last eight bytes, lowest byte last.
  for (int j = 0; j < 8; ++j) tail[tail_size - 1 - j] = static_cast<uint8_t>(bits >> (8 * j));
  for (size_t j = 0; j < tail_size; j += 64) Sha1Block(tail + j, state);
  std::string digest(20, '\0');
  for (int j = 0; j < 20; ++j) digest[j] = static_cast<char>(state[j / 4] >> (24 - 8 * (j % 4)));
  return digest;
}

std::string Base64Encode(std::string_view data) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const auto* p = reinterpret_cast<const uint8_t*>(data.data());
  const size_t n = data.size();
  std::string out;
  // Every started group of three bytes gives four characters: a 20-byte digest needs 22 / 3 * 4 =
  // 28.
  out.reserve((n + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8) | p[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One spare byte fills two characters, the low bits of the second being zero: "M" (0x4d) becomes
  // "TQ==".
  if (n - i == 1) {
    const uint32_t v = uint32_t{p[i]} << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (n - i == 2) {
    const uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::string ComputeAcceptKey(std::string_view key) {
  std::string joined;
  joined.reserve(key.size() + kGuid.size());
  joined.append(key);
  joined.append(kGuid);
  return Base64Encode(Sha1(joined));
}

}  // namespace morvalen::server::websocket

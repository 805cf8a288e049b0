/*
 * Checks the byte-level WebSocket functions in memory, with no socket: frame headers are decoded,
 * validated and encoded, payloads are masked, close codes and close payloads are judged, and the
 * accept key is tested together with SHA-1. Most tests walk a table or list of inputs placed on
 * both sides of a limit. Two of them compare two routes to one result: encoding then decoding, and
 * masking in pieces then whole. The tests share only the small byte helpers and no state, so they
 * can run in any order.
 */
#include "websocket/frame.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "websocket/accept.h"
#include "websocket/sha1.h"

namespace morvalen::websocket {
namespace {

// Iterating as unsigned char matters: where char is signed, 0xff would be -1 and index outside
// kDigits.
std::string Hex(std::string_view bytes) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// Taking ints lets a braced list hold 0x80 and above without a narrowing error. Appending byte by
// byte keeps zero bytes, at which a C string would end.
std::string Bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s += static_cast<char>(v);
  return s;
}

TEST(WebsocketFrameTest, DecodesHeaderLengthsAndMask) {
  struct Case {
    std::string bytes;
    size_t size;
    uint64_t length;
    bool masked;
  };
  // Second byte 0xfe is the mask bit plus 126, so two length bytes follow (0x00 0x7e is 126) and
  // the header takes 2 + 2 + 4 = 8 bytes. With 0xff eight length bytes follow, giving 2 + 8 + 4 =
  // 14. The last row shows that decoding reports a set top bit as it stands; rejecting it is left
  // to CheckClientFrame.
  const Case cases[] = {
      {Bytes({0x81, 0x00}), 2, 0, false},
      {Bytes({0x81, 0x7d}), 2, 125, false},
      {Bytes({0x82, 0xfe, 0x00, 0x7e, 1, 2, 3, 4}), 8, 126, true},
      {Bytes({0x82, 0x7e, 0xff, 0xff}), 4, 65535, false},
      {Bytes({0x02, 0xff, 0, 0, 0, 0, 0, 1, 0, 0, 9, 8, 7, 6}), 14, 65536, true},
      {Bytes({0x02, 0x7f, 0x80, 0, 0, 0, 0, 0, 0, 0}), 10, uint64_t{1} << 63, false},
  };
  for (const Case& c : cases) {
    const auto* p = reinterpret_cast<const uint8_t*>(c.bytes.data());
    // The rows hold header bytes alone, even where the length says 65535, so decoding has to
    // manage without any payload.
    EXPECT_EQ(FrameHeaderSize(p), c.size) << Hex(c.bytes);
    FrameHeader h = DecodeFrameHeader(p);
    EXPECT_EQ(h.size, c.size);
    EXPECT_EQ(h.length, c.length) << Hex(c.bytes);
    EXPECT_EQ(h.masked, c.masked);
    EXPECT_EQ(h.fin, (p[0] & 0x80) != 0);
    EXPECT_EQ(h.opcode, p[0] & 0x0f);
    if (c.masked) {
      // The mask key is the last part of the header, hence size - 4: in the 8-byte row it is bytes
      // 4 to 7.
      EXPECT_EQ(std::memcmp(h.mask, p + c.size - 4, 4), 0);
    }
  }
}

TEST(WebsocketFrameTest, ChecksClientFrames) {
  // Skips the decoder so that a row can break one rule at a time. The size and mask fields are
  // left as FrameHeader initialises them.
  auto header = [](uint8_t opcode, bool fin, uint8_t rsv, bool masked, uint64_t length) {
    FrameHeader h;
    h.opcode = opcode;
    h.fin = fin;
    h.rsv = rsv;
    h.masked = masked;
    h.length = length;
    return h;
  };
  struct Case {
    const char* name;
    FrameHeader h;
    bool in_message;
    bool ok;
  };
  // in_message says whether a fragmented message is open. It flips the verdict on data frames: a
  // continuation passes with true and fails with false, a new text frame the reverse. Control
  // frames may come in between, but must be final and carry at most 125 bytes. The rsv values sit
  // at their place in the first byte, so 0x40 is rsv1.
  const Case cases[] = {
      {"text", header(TextMessage, true, 0, true, 5), false, true},
      {"binary start", header(BinaryMessage, false, 0, true, 5), false, true},
      {"continuation", header(kContinuationOpcode, true, 0, true, 5), true, true},
      {"ping in message", header(PingMessage, true, 0, true, 125), true, true},
      {"close empty", header(CloseMessage, true, 0, true, 0), false, true},
      {"rsv1", header(TextMessage, true, 0x40, true, 5), false, false},
      {"rsv2", header(TextMessage, true, 0x20, true, 5), false, false},
      {"rsv3", header(TextMessage, true, 0x10, true, 5), false, false},
      {"opcode 3", header(3, true, 0, true, 0), false, false},
      {"opcode 7", header(7, true, 0, true, 0), false, false},
      {"opcode 11", header(11, true, 0, true, 0), false, false},
      {"opcode 15", header(15, true, 0, true, 0), false, false},
      {"unmasked", header(TextMessage, true, 0, false, 5), false, false},
      {"length top bit", header(BinaryMessage, true, 0, true, uint64_t{1} << 63), false, false},
      {"ping 126", header(PingMessage, true, 0, true, 126), false, false},
      {"ping not final", header(PingMessage, false, 0, true, 1), false, false},
      {"close not final", header(CloseMessage, false, 0, true, 2), false, false},
      {"stray continuation", header(kContinuationOpcode, true, 0, true, 1), false, false},
      {"text inside message", header(TextMessage, true, 0, true, 1), true, false},
      {"binary inside message", header(BinaryMessage, false, 0, true, 1), true, false},
  };
  for (const Case& c : cases) {
    const Error violation = CheckClientFrame(c.h, c.in_message);
    EXPECT_EQ(violation.ok(), c.ok) << c.name;
    if (!violation.ok()) {
      // A rejection must also carry a message, not just a failed state.
      EXPECT_FALSE(violation.Text().empty()) << c.name;
    }
  }
}

TEST(WebsocketFrameTest, EncodesServerHeaders) {
  const uint64_t lengths[] = {0, 1, 125, 126, 65535, 65536, uint64_t{1} << 40};
  for (uint64_t length : lengths) {
    uint8_t out[kMaxFrameHeaderSize];
    const size_t n = EncodeServerFrameHeader(out, BinaryMessage, length);
    // Server frames carry no mask, so the sizes are 2, 2 + 2 and 2 + 8. The list steps over both
    // limits: 125 to 126 and 65535 to 65536.
    EXPECT_EQ(n, length < 126 ? 2u : length <= 65535 ? 4u : 10u);
    EXPECT_EQ(FrameHeaderSize(out), n);
    FrameHeader h = DecodeFrameHeader(out);
    EXPECT_TRUE(h.fin);
    EXPECT_FALSE(h.masked);
    EXPECT_EQ(h.rsv, 0);
    EXPECT_EQ(h.opcode, BinaryMessage);
    EXPECT_EQ(h.length, length);
  }
}

TEST(WebsocketFrameTest, MaskingPiecewiseMatchesWhole) {
  // The fixed seed gives the same data and the same cuts on each run, so a failing round can be
  // repeated.
  std::mt19937 rng(7);
  const uint8_t mask[4] = {0x12, 0x9a, 0xff, 0x01};
  for (int round = 0; round < 50; ++round) {
    // Lengths run from 0 to 299. At 0 the loop below is skipped and two empty strings are
    // compared.
    std::string data(rng() % 300, '\0');
    for (char& c : data) c = static_cast<char>(rng());
    std::string whole = data;
    for (size_t i = 0; i < whole.size(); ++i) whole[i] ^= static_cast<char>(mask[i & 3]);
    std::string pieces = data;
    size_t pos = 0;
    while (pos < pieces.size()) {
      // A piece has 1 to 20 bytes, so the loop always advances and pieces often start at offsets
      // that are not multiples of 4.
      const size_t n = std::min<size_t>(pieces.size() - pos, 1 + rng() % 20);
      // Passing pos keeps the mask in step across calls: after a first piece of 5 bytes, the next
      // byte needs mask[5 & 3], which is mask[1], not mask[0].
      ApplyMask(pieces.data() + pos, n, mask, pos);
      pos += n;
    }
    ASSERT_EQ(Hex(pieces), Hex(whole)) << "round " << round;
  }
}

TEST(WebsocketFrameTest, ValidReceivedCloseCodes) {
  // The pairs 999/1000, 2999/3000 and 4999/5000 pin the range edges. 1005, 1006 and 1015 only
  // describe a closure locally and are invalid when received. 65535 is the largest code two bytes
  // can hold.
  const std::pair<int, bool> cases[] = {
      {0, false},   {999, false},  {1000, true},  {1001, true},  {1002, true},
      {1003, true}, {1004, false}, {1005, false}, {1006, false}, {1007, true},
      {1010, true}, {1013, true},  {1014, false}, {1015, false}, {2999, false},
      {3000, true}, {4000, true},  {4999, true},  {5000, false}, {65535, false},
  };
  for (auto [code, valid] : cases) EXPECT_EQ(IsValidReceivedCloseCode(code), valid) << code;
}

TEST(WebsocketFrameTest, ParsesClosePayloads) {
  struct Case {
    std::string payload;
    bool ok;
    int code;
    std::string reason;
  };
  // The code is big-endian: 0x03 0xe8 is 1000. An empty payload is valid and yields 1005, yet the
  // same code written out as 0x03 0xed is refused. A single byte is too short for a code.
  const Case cases[] = {
      {"", true, 1005, ""},
      {Bytes({0x03, 0xe8}), true, 1000, ""},
      {Bytes({0x03, 0xe9}) + "going", true, 1001, "going"},
      {Bytes({0x0f, 0xa0}) + "\xc3\xa9", true, 4000, "\xc3\xa9"},
      {Bytes({0x03}), false, 0, ""},
      {Bytes({0x03, 0xed}), false, 0, ""},           // 1005
      {Bytes({0x13, 0x88}), false, 0, ""},           // 5000
      {Bytes({0x03, 0xe8}) + "\xff", false, 0, ""},  // reason not UTF-8
  };
  for (const Case& c : cases) {
    const Result<CloseFrame> frame = ParseClosePayload(c.payload);
    EXPECT_EQ(frame.ok(), c.ok) << Hex(c.payload);
    // On failure there is no frame to look at, so the code and reason columns of failing rows are
    // not compared.
    if (c.ok) {
      EXPECT_EQ(frame->code, c.code);
      EXPECT_EQ(frame->reason, c.reason);
    }
  }
}

// The size is passed along because a digest may contain zero bytes; the one for 64 letters below
// starts with 00.
std::string Hex(const std::array<uint8_t, 20>& digest) {
  return Hex(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

TEST(WebsocketAcceptTest, KnownVectors) {
  // The sample key and answer from the WebSocket RFC.
  EXPECT_EQ(ComputeAcceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  EXPECT_EQ(Hex(Sha1("")), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(Hex(Sha1("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(Hex(Sha1("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
            "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
  // A million bytes is exactly 15625 blocks of 64, so the padding gets a block of its own after a
  // long run.
  EXPECT_EQ(Hex(Sha1(std::string(1000000, 'a'))), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
  // Lengths around the 55- and 64-byte edges of the padding.
  EXPECT_EQ(Hex(Sha1(std::string(55, 'a'))), "c1c8bbdc22796e28c0e15163d20899b65621d65a");
  // Padding adds one marker byte and an 8-byte length. 55 + 9 fills one block exactly, while 56 +
  // 9 = 65 spills into a second.
  EXPECT_EQ(Hex(Sha1(std::string(56, 'a'))), "c2db330f6083854c99d4b5bfb6e8f29f201be699");
  EXPECT_EQ(Hex(Sha1(std::string(64, 'a'))), "0098ba824b5c16427bd7a1122a5a442a25ec644d");
}

}  // namespace
}  // namespace morvalen::websocket

/*
 * Generates oversized inputs for four fuzz targets, most of them close to 1 MiB, from small
 * repeated pieces. Each group function appends to one shared list, and DeepInputs calls the groups
 * in a fixed order. Websocket and config inputs start with a byte that the target reads as
 * settings or mode, while protocol and HTTP inputs are the plain text itself. Many repeat counts
 * are derived from the byte length of the repeated piece, so changing a piece means recomputing
 * its count.
 */
#include "fuzz/deep_inputs.h"

#include <cstdint>

namespace morvalen::fuzz {
namespace {

constexpr size_t kMiB = 1024 * 1024;

std::string Repeat(const std::string& part, size_t times) {
  std::string out;
  out.reserve(part.size() * times);
  for (size_t i = 0; i < times; ++i) out += part;
  return out;
}

// `open` nested `depth` times around `inner`, closed again.
std::string Nest(const std::string& open, const std::string& close, size_t depth,
                 const std::string& inner = {}) {
  return Repeat(open, depth) + inner + Repeat(close, depth);
}

// A masked client frame.
std::string ClientFrame(int opcode, bool fin, const std::string& payload) {
  // The length takes one of three forms: below 126 it sits in the second byte, up to 65535 it
  // follows as two big-endian bytes, and beyond that as eight. A payload of 65536 bytes therefore
  // gets 0xff and then 00 00 00 00 00 01 00 00. The 0x80 in the second byte is the mask bit.
  std::string frame;
  frame += static_cast<char>((fin ? 0x80 : 0) | opcode);
  const uint64_t n = payload.size();
  if (n < 126) {
    frame += static_cast<char>(0x80 | n);
  } else if (n <= 0xffff) {
    frame += static_cast<char>(0x80 | 126);
    frame += static_cast<char>(n >> 8);
    frame += static_cast<char>(n & 0xff);
  } else {
    frame += static_cast<char>(0x80 | 127);
    for (int i = 7; i >= 0; --i) frame += static_cast<char>((n >> (8 * i)) & 0xff);
  }
  const char mask[4] = {0x11, 0x22, 0x44, static_cast<char>(0x88)};
  frame.append(mask, 4);
  // The mask key repeats every four payload bytes, so a receiver recovers the payload with the
  // same XOR.
  for (size_t i = 0; i < n; ++i) frame += static_cast<char>(payload[i] ^ mask[i % 4]);
  return frame;
}

void AddProtocol(std::vector<DeepInput>& out) {
  out.push_back({"fuzz_protocol", "arrays-1mib", std::string(kMiB, '[')});
  // The piece is 5 bytes long, so 209715 objects make 1048575 bytes. None of them is closed.
  out.push_back({"fuzz_protocol", "objects-1mib", Repeat("{\"a\":", kMiB / 5)});
  // Each level costs two bytes, and the 40 leaves room for the 22 bytes of the surrounding object.
  const size_t depth = (kMiB - 40) / 2;
  out.push_back({"fuzz_protocol", "id-nested-1mib",
                 "{\"method\":\"a.b\",\"id\":" + Nest("[", "]", depth) + "}"});
  // Each repeat is 8 bytes and adds two levels, an object and an array; the 20 covers the wrapper.
  out.push_back({"fuzz_protocol", "params-nested-1mib",
                 "{\"params\":[\"x\"," + Nest("{\"k\":[", "]}", (kMiB - 20) / 8, "1") + "]}"});
  out.push_back({"fuzz_protocol", "string-1mib",
                 "{\"protocol\":\"" + Repeat("a<&>\xff\xe2\x80\xa8\\u00e9", kMiB / 16) + "\"}"});
}

void AddWebsocket(std::vector<DeepInput>& out) {
  // Settings 0x02: read buffer 4096, no read limit, all at once.
  std::string huge = "\x02";
  huge += "\x82\xff";  // binary, masked, 64-bit length
  // Announces 2^62 - 1 bytes with the top bit clear, though only 64 KiB follow the mask key.
  huge += std::string("\x3f\xff\xff\xff\xff\xff\xff\xff", 8);
  huge += "abcd";
  out.push_back({"fuzz_websocket", "length-2-62", huge + std::string(64 * 1024, 'x')});
  // One text message: an opening frame with opcode 1, continuations with opcode 0, and a last one
  // with FIN. At 7 bytes per frame it comes to 980015 bytes with the settings byte.
  std::string fragments = "\x02" + ClientFrame(1, false, "a");
  for (int i = 0; i < 140000; ++i) fragments += ClientFrame(0, false, "b");
  fragments += ClientFrame(0, true, "c");
  out.push_back({"fuzz_websocket", "fragments-140k", fragments});
  std::string pings = "\x06";  // read limit 125
  for (int i = 0; i < 100000; ++i) pings += ClientFrame(9, true, i % 2 ? "" : "p");
  // The close payload 0x03e8 is status 1000, normal closure.
  out.push_back({"fuzz_websocket", "pings-100k", pings + ClientFrame(8, true, "\x03\xe8")});
  // Settings 0x3e: read buffer 4096, read limit 65536, sent in pieces of 1000 bytes.
  out.push_back({"fuzz_websocket", "message-at-limit",
                 "\x3e" + ClientFrame(2, true, std::string(65536, 'm')) +
                     ClientFrame(2, true, std::string(65537, 'n'))});
}

void AddHttp(std::vector<DeepInput>& out) {
  const std::string start = "GET /x HTTP/1.1\r\nHost: h\r\nX-Long: ";
  // The 4 is the closing "\r\n\r\n", so the header is exactly 65536 bytes.
  out.push_back({"fuzz_http", "header-at-limit",
                 start + std::string(64 * 1024 - start.size() - 4, 'a') + "\r\n\r\n"});
  out.push_back(
      {"fuzz_http", "header-over-limit", start + std::string(64 * 1024, 'a') + "\r\n\r\n"});
  out.push_back(
      {"fuzz_http", "pipelined-10k", Repeat("GET /x?q HTTP/1.1\r\nHost: h\r\n\r\n", 10000)});
  // Each chunk spends 6 bytes on one byte of body, so the decoded body is only 174742 bytes. The
  // 20 chunks taken off make room for the header and the last chunk.
  out.push_back({"fuzz_http", "chunked-1mib",
                 "POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" +
                     Repeat("1\r\nz\r\n", kMiB / 6 - 20) + "0\r\n\r\n"});
  // "Upgrade" comes after 20000 other tokens, so a search must walk them all. The 60000 bytes of
  // filler still fit a 64 KiB header.
  out.push_back({"fuzz_http", "tokens-20k",
                 "GET /rpc HTTP/1.1\r\nHost: h\r\nConnection: " + Repeat("a, ", 20000) +
                     "Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"});
}

void AddConfig(std::vector<DeepInput>& out) {
  const std::string addrs = R"("server":{"Addr":"a"},"gRpc":{"Addr":"b"})";
  out.push_back({"fuzz_config", "json-arrays-1mib", "0" + std::string(kMiB - 1, '[')});
  // The outer object is the first level, so 511 arrays give depth 512; the next input goes one
  // level deeper.
  out.push_back(
      {"fuzz_config", "json-depth-512", "0{" + addrs + ",\"x\":" + Nest("[", "]", 511) + "}"});
  out.push_back(
      {"fuzz_config", "json-depth-513", "0{" + addrs + ",\"x\":" + Nest("[", "]", 512) + "}"});
  out.push_back({"fuzz_config", "yaml-flow-1mib", "1" + std::string(kMiB - 1, '[')});
  out.push_back({"fuzz_config", "yaml-maps-1mib", "1" + Repeat("{a: ", kMiB / 4 - 1)});
  out.push_back({"fuzz_config", "yaml-dashes-1mib", "1" + Repeat("- ", kMiB / 2 - 1) + "x"});
  std::string block = "1";
  // Each line is indented one space more than the last, so size grows with the square of depth: 1
  // MiB holds just 1445 levels.
  for (size_t depth = 0; block.size() + depth + 3 < kMiB; ++depth) {
    block += std::string(depth, ' ') + "a:\n";
  }
  out.push_back({"fuzz_config", "yaml-block-1mib", block});
  // Each line multiplies the one before by ten: 10 items in `a`, 100 in `b`, and 1000000 once
  // allowedorigins is expanded.
  out.push_back({"fuzz_config", "yaml-aliases",
                 "1a: &a [x, x, x, x, x, x, x, x, x, x]\n"
                 "b: &b [*a, *a, *a, *a, *a, *a, *a, *a, *a, *a]\n"
                 "c: &c [*b, *b, *b, *b, *b, *b, *b, *b, *b, *b]\n"
                 "d: &d [*c, *c, *c, *c, *c, *c, *c, *c, *c, *c]\n"
                 "e: &e [*d, *d, *d, *d, *d, *d, *d, *d, *d, *d]\n"
                 "websocket: {allowedorigins: [*e, *e, *e, *e, *e, *e, *e, *e, *e, *e]}\n"});
  out.push_back({"fuzz_config", "toml-arrays-1mib", "2a = " + std::string(kMiB - 5, '[')});
  out.push_back({"fuzz_config", "toml-tables-1mib", "2a = " + Repeat("{b = ", kMiB / 5 - 1)});
  out.push_back({"fuzz_config", "toml-dotted-1mib", "2" + Repeat("a.", kMiB / 2 - 2) + "a = 1"});
  out.push_back({"fuzz_config", "toml-header-1mib", "2[" + Repeat("a.", kMiB / 2 - 2) + "a]\n"});
  // Environment values: byte 6 PongTimeout, 3 the Websocket section, 12 AllowedOrigins.
  out.push_back({"fuzz_config", "env-flow-1mib", std::string("3\x06") + std::string(kMiB, '[')});
  out.push_back({"fuzz_config", "env-maps-1mib", std::string("3\x03") + Repeat("{a: ", kMiB / 4)});
  out.push_back({"fuzz_config", "env-list-1mib", std::string("3\x0c") + Repeat("- ", kMiB / 2)});
}

}  // namespace

std::vector<DeepInput> DeepInputs() {
  std::vector<DeepInput> out;
  AddProtocol(out);
  AddWebsocket(out);
  AddHttp(out);
  AddConfig(out);
  return out;
}

}  // namespace morvalen::fuzz

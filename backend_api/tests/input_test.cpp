/*
 * Checks the hand-written request encoder byte for byte against protobuf. A table of inputs goes
 * through both: one side builds a ServerInput, serializes it and adds the message prefix, the
 * other collects the params in a WireParams and hands it to EncodeInput. The params are moved into
 * that call, so whatever a test reads from them has to come first.
 */
#include "backend_api/input.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend_api/contract.h"
#include "backend_api/status.h"

namespace morvalen::server_grpc {
namespace {

struct InputCase {
  const char* name;
  std::string target;
  std::string method;
  std::vector<std::string> params;
};

ServerInput serverInput(const InputCase& c) {
  ServerInput in;
  in.set_target(c.target);
  in.set_method(c.method);
  for (const auto& param : c.params) in.add_params(param);
  return in;
}

// A zero byte, then the length as four big-endian bytes: a 300-byte message starts 00 00 00 01 2C.
std::string prefixed(const std::string& message) {
  const auto n = static_cast<uint32_t>(message.size());
  return std::string{'\0', static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                     static_cast<char>(n >> 8), static_cast<char>(n)} +
         message;
}

// Lengths on each side of every varint width that a message may need.
std::vector<InputCase> cases() {
  // 127, 16383 and 2097151 are the largest lengths that fit in one, two and three varint bytes;
  // one more byte of data widens the length.
  return {
      {"nothing at all", "", "", {}},
      {"no params", "svc", "echo", {}},
      {"no target", "", "m", {"a"}},
      {"no method", "t", "", {"a"}},
      {"empty params", "t", "m", {"", "", ""}},
      {"text with NULs and unicode",
       "t",
       "m",
       {std::string("a\0b", 3), "\xE2\x82\xAC", "\xEF\xBF\xBD"}},
      {"127 and 128 bytes", "t", "m", {std::string(127, 'a'), std::string(128, 'b')}},
      {"16383 and 16384 bytes", "t", "m", {std::string(16383, 'c'), std::string(16384, 'd')}},
      {"2 MiB less one and 2 MiB",
       "t",
       "m",
       {std::string((1 << 21) - 1, 'e'), std::string(1 << 21, 'f')}},
      {"a long target and method", std::string(300, 't'), std::string(200, 'm'), {"x"}},
  };
}

TEST(EncodeInput, IsWhatProtobufSerializes) {
  for (const InputCase& c : cases()) {
    SCOPED_TRACE(c.name);
    WireParams params;
    for (const auto& param : c.params) params.Add(param);
    EXPECT_EQ(params.count(), c.params.size());
    EXPECT_EQ(params.List(), c.params);
    const std::string expected = prefixed(serverInput(c).SerializeAsString());
    EXPECT_EQ(EncodeInput(c.target, c.method, std::move(params)).wire, expected);
    // The overload that takes a ServerInput must give the same bytes as the one fed by WireParams.
    EXPECT_EQ(EncodeInput(serverInput(c)).wire, expected);
  }
}

// A parameter appended in place gets the length it turns out to have, whatever its width.
TEST(EncodeInput, ParamsFilledInPlace) {
  for (const InputCase& c : cases()) {
    SCOPED_TRACE(c.name);
    WireParams params;
    for (const auto& param : c.params) {
      const int got = params.AppendWith([&](std::string* bytes) {
        bytes->append(param);
        // An arbitrary value, to show that AppendWith hands back what its callback returns.
        return 7;
      });
      EXPECT_EQ(got, 7);
    }
    EXPECT_EQ(EncodeInput(c.target, c.method, std::move(params)).wire,
              prefixed(serverInput(c).SerializeAsString()));
  }
}

TEST(EncodeInput, AnEmptyParamTakesTwoBytes) {
  constexpr size_t kParams = 100000;
  WireParams params;
  for (size_t i = 0; i < kParams; ++i) params.Add("");
  EXPECT_EQ(params.bytes().size(), 2 * kParams);
  // The 6 is target and method, each a tag, a length and one character.
  EXPECT_EQ(EncodeInput("t", "m", std::move(params)).wire.size(),
            static_cast<size_t>(kMessagePrefixSize) + 6 + 2 * kParams);
}

}  // namespace
}  // namespace morvalen::server_grpc

#include "backend_api/input.h"

#include <google/protobuf/io/coded_stream.h>

#include <cstdint>
#include <limits>

#include "backend_api/contract.h"
#include "backend_api/status.h"

namespace morvalen::server_grpc {
namespace {

using google::protobuf::io::CodedInputStream;
using google::protobuf::io::CodedOutputStream;

constexpr int kTargetField = ServerInput::kTargetFieldNumber;
constexpr int kMethodField = ServerInput::kMethodFieldNumber;
constexpr int kParamsField = ServerInput::kParamsFieldNumber;

// A field's tag on the wire: its number, then the wire type, here 2 (length-delimited: a string).
constexpr uint32_t tagOf(int field) { return static_cast<uint32_t>(field) << 3 | 2; }

// The fields here have small numbers: their tags take one byte.
static_assert(CodedOutputStream::StaticVarintSize32<tagOf(kParamsField)>::value == 1);
static_assert(CodedOutputStream::StaticVarintSize32<tagOf(kMethodField)>::value == 1);
static_assert(CodedOutputStream::StaticVarintSize32<tagOf(kTargetField)>::value == 1);

// A string field as proto3 writes it: left out when empty.
size_t fieldSize(std::string_view value) {
  if (value.empty()) return 0;
  return 1 + CodedOutputStream::VarintSize64(value.size()) + value.size();
}

uint8_t* writeField(int field, std::string_view value, uint8_t* p) {
  if (value.empty()) return p;
  p = CodedOutputStream::WriteVarint32ToArray(tagOf(field), p);
  p = CodedOutputStream::WriteVarint64ToArray(value.size(), p);
  return std::copy(value.begin(), value.end(), p);
}

// The 5-byte prefix of a gRPC message: not compressed, then the length, big-endian. A message too
// long for it is refused by its size before it is sent.
void writePrefix(size_t size, uint8_t* p) {
  const auto length =
      static_cast<uint32_t>(std::min<size_t>(size, std::numeric_limits<uint32_t>::max()));
  p[0] = 0;
  p[1] = static_cast<uint8_t>(length >> 24);
  p[2] = static_cast<uint8_t>(length >> 16);
  p[3] = static_cast<uint8_t>(length >> 8);
  p[4] = static_cast<uint8_t>(length);
}

}  // namespace

void WireParams::Add(std::string_view param) {
  const size_t start = beginParam();
  bytes_.append(param);
  endParam(start);
}

// The tag and a one-byte length, which fits the common short parameter; endParam widens it.
size_t WireParams::beginParam() {
  bytes_.push_back(static_cast<char>(tagOf(kParamsField)));
  bytes_.push_back('\0');
  return bytes_.size();
}

void WireParams::endParam(size_t start) {
  const size_t length = bytes_.size() - start;
  const size_t width = CodedOutputStream::VarintSize64(length);
  if (width > 1) bytes_.insert(start, width - 1, '\0');
  CodedOutputStream::WriteVarint64ToArray(length, reinterpret_cast<uint8_t*>(&bytes_[start - 1]));
  ++count_;
}

void WireParams::Trim() {
  constexpr size_t kSlack = 64 * 1024;
  if (bytes_.capacity() > 2 * bytes_.size() + kSlack) bytes_.shrink_to_fit();
}

std::vector<std::string> WireParams::List() const {
  std::vector<std::string> params;
  params.reserve(count_);
  CodedInputStream in(reinterpret_cast<const uint8_t*>(bytes_.data()),
                      static_cast<int>(bytes_.size()));
  while (in.ReadTag() == tagOf(kParamsField)) {
    uint32_t length = 0;
    std::string& param = params.emplace_back();
    if (!in.ReadVarint32(&length) || !in.ReadString(&param, static_cast<int>(length))) break;
  }
  return params;
}

EncodedInput EncodeInput(std::string_view target, std::string_view method, WireParams params) {
  const size_t head = fieldSize(target) + fieldSize(method);
  const size_t size = head + params.bytes_.size();
  EncodedInput in{std::move(params.bytes_)};
  // In place when the buffer has the room: the params move up by the head's length.
  in.wire.insert(0, static_cast<size_t>(kMessagePrefixSize) + head, '\0');
  auto* p = reinterpret_cast<uint8_t*>(in.wire.data());
  writePrefix(size, p);
  p = writeField(kTargetField, target, p + kMessagePrefixSize);
  writeField(kMethodField, method, p);
  return in;
}

}  // namespace morvalen::server_grpc

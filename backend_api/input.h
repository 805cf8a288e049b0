// The backend request as it goes on the wire, built without a string object per parameter: a
// message of a million empty parameters costs two bytes for each of them, not a string in the
// decoded request and another in a ServerInput.
//
//   WireParams params;
//   params.Add("x");                   // or AppendWith, decoding straight into the buffer
//   EncodedInput in = EncodeInput("t", "m", std::move(params));
//   // in.wire: the 5-byte gRPC prefix, then exactly what ServerInput::SerializeToString gives.
//
// The field numbers are the contract's (server_grpc.proto); no generated header is needed here.
//
// Thread-safety: plain values; none shared.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace morvalen::server_grpc {

struct EncodedInput;

// The `params` of a ServerInput in its wire form: for each parameter, in order, the field's tag,
// the length as a varint and the bytes.
class WireParams {
 public:
  void Add(std::string_view param);

  // Appends one parameter whose bytes `fill(std::string*)` appends to the buffer it is given, and
  // returns what `fill` returns. Whatever `fill` returns, the parameter stays in its place.
  template <class Fill>
  auto AppendWith(Fill&& fill) {
    const size_t start = beginParam();
    auto result = fill(&bytes_);
    endParam(start);
    return result;
  }

  // Room for about `n` more bytes of wire form, so that a big message is not grown by doubling.
  void Reserve(size_t n) { bytes_.reserve(bytes_.size() + n); }
  // Drops the spare room a reservation left, when there is much of it.
  void Trim();

  size_t count() const { return count_; }
  const std::string& bytes() const { return bytes_; }
  // The parameters, decoded from the wire form, in order.
  std::vector<std::string> List() const;

  bool operator==(const WireParams& other) const { return bytes_ == other.bytes_; }

 private:
  friend EncodedInput EncodeInput(std::string_view, std::string_view, WireParams);

  size_t beginParam();
  void endParam(size_t start);

  std::string bytes_;
  size_t count_ = 0;
};

// The request message of one exec call as it is sent: the gRPC prefix (uncompressed, the length)
// and the serialized ServerInput.
struct EncodedInput {
  std::string wire;
};

// Target and method go in front of the params, inside the params' own buffer when it has the
// room: the message is not copied once more to make the request.
EncodedInput EncodeInput(std::string_view target, std::string_view method, WireParams params);

}  // namespace morvalen::server_grpc

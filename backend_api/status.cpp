#include "backend_api/status.h"

#include <array>
#include <cinttypes>
#include <cstdio>
#include <utility>

#include "backend_api/status_details.pb.h"

namespace morvalen::server_grpc {
namespace {

std::string sizes(const char* prefix, int64_t size, int64_t limit) {
  // Two 64-bit numbers take at most 20 characters each, so the buffer has room to spare; the
  // prefix is joined outside it and may have any length.
  char buf[96];
  std::snprintf(buf, sizeof buf, "(%" PRId64 " vs. %" PRId64 ")", size, limit);
  return std::string(prefix) + buf;
}

}  // namespace

std::string CodeName(int32_t code) {
  if (status_codes::Known(code)) return std::string(status_codes::NameOf(code));
  return "Code(" + std::to_string(code) + ")";
}

Error StatusError(int32_t code, std::string desc, std::vector<StatusDetail> details) {
  // The text has to be built before desc is moved into the record on the next line.
  std::string text = "rpc error: code = " + CodeName(code) + " desc = " + desc;
  return Error::WithDetail(std::move(text), RpcStatus{code, std::move(desc), std::move(details)});
}

Error SendTooLargeError(int64_t prefixed_size) {
  return StatusError(kResourceExhausted, sizes("grpc: trying to send message larger than max ",
                                               prefixed_size, kMaxMessageSize));
}

Error ReceiveTooLargeError(int64_t message_size) {
  return StatusError(kResourceExhausted, sizes("grpc: received message larger than max ",
                                               message_size, kMaxMessageSize));
}

Error UnmarshalError() {
  return StatusError(
      kInternal, std::string("grpc: failed to unmarshal the received message ") + kUnmarshalReason);
}

std::vector<StatusDetail> ParseStatusDetails(const std::string& bytes) {
  std::vector<StatusDetail> details;
  if (bytes.empty()) return details;
  morvalen::status_details::Status status;
  // A failed parse may leave the message partly filled, so nothing is read from it and the caller
  // gets an empty list.
  if (!status.ParseFromString(bytes)) return details;
  details.reserve(static_cast<size_t>(status.details_size()));
  for (const auto& any : status.details()) details.push_back({any.type_url(), any.value()});
  return details;
}

}  // namespace morvalen::server_grpc

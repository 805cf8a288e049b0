// How the headers and trailers of a gRPC response over HTTP/2 become the call's outcome, the way
// grpc's own clients read them: grpc-status and grpc-message (percent-encoded) with the packed
// details of grpc-status-details-bin, an HTTP status other than 200 mapped to a gRPC code, and a
// stream that ended without a status.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "commons/base64.h"
#include "commons/error.h"

namespace morvalen::server_grpc {

// What a response carried in its header blocks (initial headers and trailers alike).
struct H2Response {
  int http_status = 0;  // 0: no :status seen
  bool has_grpc_status = false;
  std::string grpc_status;
  std::string grpc_message;
  std::string details_bin;  // as sent: base64, padded or not
  std::string content_type;

  void AddHeader(std::string_view name, std::string_view value);
};

// The error a finished response stands for; success (no error) when it carries status 0.
// `rst_code` is the HTTP/2 error code the stream was reset with by the peer, 0 when it ended
// normally.
Error ResponseError(const H2Response& response, uint32_t rst_code);

std::string PercentDecode(std::string_view text);

}  // namespace morvalen::server_grpc

/*
 * Collects the status fields of a gRPC response as its header blocks arrive, then turns them into
 * one Error. AddHeader fills an H2Response across initial headers and trailers; ResponseError
 * reads it once the stream has finished. The text fields stay as sent until then, so percent,
 * base64 and number decoding happen only for a response that ends in a gRPC error.
 */
#include "backend_api/h2/h2_status.h"

#include <charconv>

#include "backend_api/status.h"
#include "commons/ascii.h"

namespace morvalen::server_grpc {
namespace {

// grpc's own mapping of an HTTP status to a code, for responses that are no gRPC response.
int32_t httpToCode(int status) {
  switch (status) {
    case 400:
      return kInternal;
    case 401:
      return kUnauthenticated;
    case 403:
      return kPermissionDenied;
    case 404:
      return kUnimplemented;
    case 429:
    case 502:
    case 503:
    case 504:
      return kUnavailable;
    default:
      return kUnknown;
  }
}

// grpc's mapping of the error code of a RST_STREAM that ended a stream without a status.
int32_t resetToCode(uint32_t rst_code) {
  switch (rst_code) {
    case 0x7:  // REFUSED_STREAM
      return kUnavailable;
    case 0x8:  // CANCEL
      return kCanceled;
    case 0xb:  // ENHANCE_YOUR_CALM
      return kResourceExhausted;
    case 0xc:  // INADEQUATE_SECURITY
      return 7;
    default:
      return kInternal;
  }
}

}  // namespace

void H2Response::AddHeader(std::string_view name, std::string_view value) {
  if (name == ":status") {
    int status = 0;
    // A value with no leading digits leaves 0, which ResponseError treats like an absent :status.
    std::from_chars(value.data(), value.data() + value.size(), status);
    http_status = status;
  } else if (name == "grpc-status") {
    // Tells an empty grpc-status, which becomes kUnknown, from a missing one, which falls through
    // to the reset code.
    has_grpc_status = true;
    grpc_status = std::string(value);
  } else if (name == "grpc-message") {
    grpc_message = std::string(value);
  } else if (name == "grpc-status-details-bin") {
    details_bin = std::string(value);
  } else if (name == "content-type") {
    content_type = std::string(value);
  }
}

Error ResponseError(const H2Response& r, uint32_t rst_code) {
  if (r.http_status != 0 && r.http_status != 200) {
    return StatusError(
        httpToCode(r.http_status),
        "unexpected HTTP status code received from server: " + std::to_string(r.http_status));
  }
  // Checked before the reset code: a status that arrived decides the outcome even if the stream
  // was reset afterwards.
  if (r.has_grpc_status) {
    int32_t code = kUnknown;
    auto [end, ec] =
        std::from_chars(r.grpc_status.data(), r.grpc_status.data() + r.grpc_status.size(), code);
    // The whole value must be a number: "5x" parses as 5 but stops early, so it becomes kUnknown.
    if (ec != std::errc() || end != r.grpc_status.data() + r.grpc_status.size()) code = kUnknown;
    if (code == kOK) return Error();
    return StatusError(code, PercentDecode(r.grpc_message),
                       ParseStatusDetails(Base64Decode(r.details_bin)));
  }
  if (rst_code != 0) {
    return StatusError(resetToCode(rst_code), "stream terminated by RST_STREAM with error code: " +
                                                  std::to_string(rst_code));
  }
  return StatusError(kInternal, "server closed the stream without sending trailers");
}

std::string PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Both digits must be present: "%41" becomes "A", while a truncated "%4" or a non-hex "%zz" is
    // copied through unchanged.
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = ascii::HexValue(text[i + 1]), lo = ascii::HexValue(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi << 4 | lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

}  // namespace morvalen::server_grpc

#include "backend_api/call_status.h"

#include <array>

#include "backend_api/status.h"
#include "backend_api/status_details.pb.h"

namespace morvalen::server_grpc {
namespace {

// grpc core marks a status that arrived in a response's trailers this way; a status without it
// was made on this side before the call reached a transport (no connection could be had).
constexpr std::string_view kFromPeer = "Error received from peer";

// What grpc core's HTTP/2 transport and its socket layer report, as if in the peer's trailers,
// for a stream that ended because the transport went away under it: their own texts, or an OS
// error after the failing system call ("recvmsg:Connection reset by peer").
constexpr std::array<std::string_view, 16> kTransportLost = {
    "Socket closed",
    "recvmsg:",
    "sendmsg:",
    "Connection reset",
    "Broken pipe",
    "Endpoint read failed",
    "Endpoint closing",
    "Endpoint already shutdown",
    "FD Shutdown",
    "FD shutdown",
    "Transport closed",
    "Transport destroyed",
    "GOAWAY received",
    "Stream removed",
    "keepalive watchdog timeout",
    "Delayed close due to in-progress write",
};

bool transportLost(const std::string& message) {
  for (std::string_view t : kTransportLost) {
    if (message.compare(0, t.size(), t) == 0) return true;
  }
  return false;
}

}  // namespace

std::vector<StatusDetail> ParseStatusDetails(const std::string& bytes) {
  std::vector<StatusDetail> details;
  if (bytes.empty()) return details;
  morvalen::status_details::Status status;
  if (!status.ParseFromString(bytes)) return details;
  details.reserve(static_cast<size_t>(status.details_size()));
  for (const auto& any : status.details()) details.push_back({any.type_url(), any.value()});
  return details;
}

Error CallError(const grpc::Status& status, std::string_view debug_error_string, bool closed) {
  int32_t code = static_cast<int32_t>(status.error_code());
  if (closed && code == kCanceled) return StatusError(kCanceled, kConnectionClosing);
  if (code == kUnavailable) {
    if (debug_error_string.find(kFromPeer) == std::string_view::npos) {
      return StatusError(kUnavailable, kConnectionUnavailable);
    }
    if (transportLost(status.error_message())) return StatusError(kUnavailable, kTransportClosing);
  }
  return StatusError(code, status.error_message(), ParseStatusDetails(status.error_details()));
}

}  // namespace morvalen::server_grpc

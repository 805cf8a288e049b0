// Status errors of backend calls: a failed Exec returns an Error whose text is
// "rpc error: code = <name> desc = <description>" and whose detail is the status record: the code,
// the description and the packed details the backend attached.
//
//   Error err = StatusError(kUnavailable, kConnectionUnavailable);
//   err.Text();  // "rpc error: code = Unavailable desc = grpc: the connection is unavailable"
//   StatusOf(err)->code;  // 14
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "commons/error.h"
#include "commons/status_codes.h"

namespace morvalen::server_grpc {

// One packed message of a gRPC status' details.
struct StatusDetail {
  std::string type_url;
  std::string value;  // the packed message's bytes
};

// The status record of a failed backend call.
struct RpcStatus {
  int32_t code = 0;
  std::string message;
  std::vector<StatusDetail> details;
};

// The status record of a failed backend call, or nullptr for any other error.
inline const RpcStatus* StatusOf(const Error& err) { return err.GetDetail<RpcStatus>(); }

// The standard status codes the service meets by name.
using status_codes::kCanceled;
using status_codes::kDeadlineExceeded;
using status_codes::kInternal;
using status_codes::kOK;
using status_codes::kPermissionDenied;
using status_codes::kResourceExhausted;
using status_codes::kUnauthenticated;
using status_codes::kUnavailable;
using status_codes::kUnimplemented;
using status_codes::kUnknown;

// The largest message sent or received, in bytes.
inline constexpr int64_t kMaxMessageSize = 4194304;
// Every message travels behind a 5-byte prefix (compressed flag, length).
inline constexpr int64_t kMessagePrefixSize = 5;

// Descriptions of the failures that the service makes itself rather than the backend.
inline constexpr const char* kConnectionUnavailable = "grpc: the connection is unavailable";
// A transport that went away while a call was under way, whatever the library said about it.
inline constexpr const char* kTransportClosing = "transport is closing";
// Calls not answered by their deadline.
inline constexpr const char* kDeadlineExceededDesc = "context deadline exceeded";
// A call whose stream the backend's GOAWAY refused: the backend never processed it.
inline constexpr const char* kGoawayRefused =
    "the stream was refused by the backend's GOAWAY: not processed";
// Calls ended by closing their connection, and calls made on it afterwards.
inline constexpr const char* kConnectionClosing = "grpc: the client connection is closing";
// The protocol-buffer runtime gives no reason for a failed parse; this stands in for one.
inline constexpr const char* kUnmarshalReason = "proto: cannot parse invalid wire-format data";

// The name of a status code: "OK" ... "Unauthenticated" for 0 to 16, "Code(<n>)" otherwise.
std::string CodeName(int32_t code);

Error StatusError(int32_t code, std::string desc, std::vector<StatusDetail> details = {});

// The status for a request that is too large to send; sizes include the message prefix.
Error SendTooLargeError(int64_t prefixed_size);
// The status for a reply that is too large to accept; sizes exclude the message prefix.
Error ReceiveTooLargeError(int64_t message_size);
// The status for a reply that cannot be decoded.
Error UnmarshalError();

// The packed messages of a grpc-status-details-bin trailer; none when it cannot be decoded.
std::vector<StatusDetail> ParseStatusDetails(const std::string& bytes);

}  // namespace morvalen::server_grpc

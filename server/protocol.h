// The JSON protocol spoken on the WebSocket: one request per message, at most one response per
// request. Requests name "target.method" with a list of string parameters and an id of the
// client's choosing; responses echo the request's protocol and id and carry either the backend's
// result or an error record.
//
//   Request request;
//   if (Error err = DecodeRequest(message, &request); !err.ok()) log::Println(err.Text());
//   ...
//   Response response{request.Protocol, result, std::nullopt, request.ID};
//   std::string bytes;
//   Error err = EncodeResponse(response, &bytes);
//
// Decoding is lenient the way clients rely on: keys match regardless of letter case, members of
// the wrong type are left empty and reported, and what follows the first JSON value is ignored.
// Encoding is compact and safe to embed in HTML. Both are pure functions: safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend_api/input.h"
#include "backend_api/status.h"
#include "commons/error.h"

namespace morvalen::server {

using ErrorCode = int64_t;
// The status record of a failed backend call, which the error of such a call carries as its data.
using server_grpc::RpcStatus;
using server_grpc::StatusDetail;

// No backend client could be taken from the pool.
inline constexpr ErrorCode ErrorCodeInternalError = -32603;
// The backend call failed.
inline constexpr ErrorCode ErrorCodeServerError = -32000;

struct Request {
  std::string Protocol;  // free text, echoed; empty when not given
  std::string Method;    // "target.method"
  // In the backend request's wire form, decoded straight from the message; absent when not
  // given or null.
  std::optional<server_grpc::WireParams> Params;
  std::optional<std::string> ID;  // the exact JSON text of the id; absent when not given or null
};

// The error record of an error response (named so as not to be taken for morvalen::Error, the
// service's own error values). The only data it ever carries is a failed backend call's status.
struct RpcError {
  ErrorCode Code = 0;
  std::string Message;
  std::optional<RpcStatus> Data;  // absent leaves "data" out
};

struct Response {
  std::string Protocol;
  std::optional<std::string> Result;  // present in a result response, even when empty
  std::optional<RpcError> Error;      // present in an error response
  std::optional<std::string> ID;      // raw JSON text, echoed compacted
};

// An error record with `code`, the text of `err` as its message, and `data`.
RpcError NewError(ErrorCode code, const morvalen::Error& err, std::optional<RpcStatus> data);

// Decodes the JSON value at the start of `message` into `out`. When the message holds no complete,
// well-formed value, `out` is left untouched and the syntax error returned. Otherwise `out` is
// replaced by what decoded, and the error (if any) is the first member of the wrong type, or the
// value not being an object (null fills nothing and is no error).
morvalen::Error DecodeRequest(std::string_view message, Request* out);

// Appends the compact JSON form of `response` to `out`. Fails, leaving `out` as it was, only when
// the response's ID is not one well-formed JSON value.
morvalen::Error EncodeResponse(const Response& response, std::string* out);

}  // namespace morvalen::server

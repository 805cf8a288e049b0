// The gRPC status codes and their names, written once for the backend calls' errors and the
// metrics' labels.
//
//   status_codes::kUnavailable;        // 14
//   status_codes::NameOf(14);          // "Unavailable"; "" for a code outside 0 to 16
//
// Thread-safety: constants only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace morvalen::status_codes {

inline constexpr int32_t kOK = 0;
inline constexpr int32_t kCanceled = 1;
inline constexpr int32_t kUnknown = 2;
inline constexpr int32_t kInvalidArgument = 3;
inline constexpr int32_t kDeadlineExceeded = 4;
inline constexpr int32_t kNotFound = 5;
inline constexpr int32_t kAlreadyExists = 6;
inline constexpr int32_t kPermissionDenied = 7;
inline constexpr int32_t kResourceExhausted = 8;
inline constexpr int32_t kFailedPrecondition = 9;
inline constexpr int32_t kAborted = 10;
inline constexpr int32_t kOutOfRange = 11;
inline constexpr int32_t kUnimplemented = 12;
inline constexpr int32_t kInternal = 13;
inline constexpr int32_t kUnavailable = 14;
inline constexpr int32_t kDataLoss = 15;
inline constexpr int32_t kUnauthenticated = 16;

// The names of the codes 0 to 16, in order.
inline constexpr std::array<std::string_view, 17> kNames = {
    "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
    "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
    "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
    "DataLoss", "Unauthenticated"};
inline constexpr size_t kCount = kNames.size();

// Whether `code` is one of the 17 codes.
constexpr bool Known(int32_t code) { return code >= 0 && static_cast<size_t>(code) < kCount; }
// The name of a known code; "" for any other.
constexpr std::string_view NameOf(int32_t code) { return Known(code) ? kNames[code] : ""; }

}  // namespace morvalen::status_codes

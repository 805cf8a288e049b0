// The request metadata of a backend call: extra HTTP/2 header fields (lower-case names, values of
// printable ASCII) sent with the call's own. A connection builds its list once and shares it with
// every call it makes.
//
// Thread-safety: a list is immutable once shared.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morvalen::server_grpc {

using CallMetadata = std::vector<std::pair<std::string, std::string>>;

// The gateway's own product token in the user-agent of its backend calls. A forwarded user-agent
// in the metadata replaces it and should end with it.
inline constexpr std::string_view kUserAgent = "morvalen-h2/1.0";

}  // namespace morvalen::server_grpc

// The origin allow-list of the WebSocket upgrade. An empty list keeps the default rule (every
// origin is accepted). Otherwise requests without an Origin header (clients that are not
// browsers) pass, and so do those whose origin is listed: an exact "scheme://host[:port]", or
// "scheme://*.domain[:port]" for any host below domain. Letter case does not count.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "server/options.h"

namespace morvalen::server {

// True when `origin` is admitted by `allowed` (a non-empty list).
bool OriginAllowed(std::string_view origin, const std::vector<std::string>& allowed);

// The OnCheckOrigin callback for a non-empty allow-list.
OnCheckOriginCallback AllowedOriginsChecker(std::vector<std::string> allowed);

}  // namespace morvalen::server

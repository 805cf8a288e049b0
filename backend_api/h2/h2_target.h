// The backend transports of a target that every connection handle to it shares: a small fixed
// set, each its own HTTP/2 connection (one connection carries only so many calls per second),
// handed out round-robin and spread over the client's I/O threads. The set lives while any
// handle to the target does; after the last one goes, each transport is shut down on its own
// strand.
//
// Thread-safety: AcquireTransport may be called from any thread.
#pragma once

#include <memory>
#include <string>

#include "backend_api/h2/h2_transport.h"

namespace morvalen::server_grpc {

inline constexpr int kChannelsPerTarget = 8;

// One of the target's transports, the next in turn or a ready one (channel_choice.h); the set is
// made, and starts connecting, when the first handle asks for it. The pointer keeps the whole set
// alive.
std::shared_ptr<H2Transport> AcquireTransport(const std::string& target);

}  // namespace morvalen::server_grpc

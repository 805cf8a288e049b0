// Process-wide settings of the RPC and protocol-buffer libraries, applied once before the first
// backend connection or call: their own log output goes through the process logger, abseil's
// mutex deadlock detection (left on by the distribution's build, and costly) is off, and the
// contract's messages are registered with the protocol-buffer runtime.
//
// Thread-safety: InitRuntime may be called from any thread, any number of times.
#pragma once

namespace morvalen::server_grpc {

void InitRuntime();

}  // namespace morvalen::server_grpc

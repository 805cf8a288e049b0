// The I/O threads the backend transports run on: a few io_contexts, one thread each, that live
// as long as the process.
//
// Thread-safety: NextIoExecutor may be called from any thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>

namespace morvalen::server_grpc {

inline constexpr int kBackendIoThreads = 4;

// The executor of the next I/O thread in turn.
boost::asio::any_io_executor NextIoExecutor();

}  // namespace morvalen::server_grpc

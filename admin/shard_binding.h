// Binds a metrics shard to an I/O thread's io_context, so that code running on that context
// finds its thread's shard from its executor instead of being handed it through every layer.
//
//   BindShard(context_i, metrics.shard(i));                          // start-up, per I/O thread
//   MetricsShard shard = BoundShard(asio::query(executor, asio::execution::context));
//
// Thread-safety: bind during start-up, before the context runs; look up from any thread. A look-up
// takes the context's service lock, so do it once per connection, not once per request.
#pragma once

#include <boost/asio/execution_context.hpp>

#include "admin/metrics.h"

namespace morvalen::admin {

void BindShard(boost::asio::execution_context& context, MetricsShard shard);
// The shard bound to `context`; an invalid one (valid() false) when none is.
MetricsShard BoundShard(boost::asio::execution_context& context);

}  // namespace morvalen::admin

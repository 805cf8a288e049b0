/*
 * Pairs each listener thread's index, context and metrics shard in one object, and passes a stop
 * on to its backend part.
 */
#include "server/io_thread.h"

namespace morvalen::server {

IoThread::IoThread(unsigned index, boost::asio::io_context& context, admin::MetricsShard metrics)
    : index_(index), context_(context), metrics_(metrics), backend_(context.get_executor()) {}

void IoThread::Stop() { backend_.Stop(); }

IoThreads::IoThreads(http::Listener& listener, const admin::Metrics* metrics) {
  for (unsigned i = 0; i < listener.Threads(); ++i) {
    // Pushing in index order makes position equal index, which Of relies on.
    threads_.push_back(std::make_unique<IoThread>(
        i, listener.Context(i), metrics ? metrics->shard(i) : admin::MetricsShard{}));
  }
}

void IoThreads::Stop() {
  for (auto& t : threads_) t->Stop();
}

}  // namespace morvalen::server

// IoThread: what one I/O thread of the HTTP listener owns for the connections it serves: the
// metrics shard it records on and its part of the backend client (its own transports and the
// gate that calls return through). Start-up makes one for each of the listener's threads
// (IoThreads) before serving begins, the server hands a connection's to its client when the
// connection is accepted, and start-up stops them all after the threads have ended and before
// their contexts go. Nothing finds one by looking it up.
//
//   server::IoThreads threads(listener, &metrics);          // start-up: one per I/O thread
//   auto rpc = server::New(options, backend, addr, &threads);
//   listener.Serve();                                       // the threads run, and end
//   threads.Stop();                                         // then their state, in order
//
// Thread-safety: an IoThread is made and stopped while no thread runs its context; in between
// it belongs to the thread that runs that context, and only the connections served there use
// it. A member that other threads may touch says so (the backend part's return gate does).
#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <vector>

#include "admin/metrics.h"
#include "backend_api/client.h"
#include "backend_api/thread_calls.h"
#include "commons/http/listener.h"

namespace morvalen::server {

class IoThread {
 public:
  // `metrics` may be invalid: then nothing is recorded.
  IoThread(unsigned index, boost::asio::io_context& context, admin::MetricsShard metrics);
  IoThread(const IoThread&) = delete;
  IoThread& operator=(const IoThread&) = delete;

  // The listener's index of the thread (http::Exchange::io_thread).
  unsigned index() const { return index_; }
  boost::asio::io_context& context() { return context_; }
  // The shard this thread records on; invalid when metrics are not kept.
  const admin::MetricsShard& metrics() const { return metrics_; }
  // The thread's part of the backend client, for the CallContext of each call awaited here.
  server_grpc::ThreadCalls& backend() { return backend_; }

  // Closes the thread's backend transports (the calls on them fail) and its return gate (the
  // coroutines still awaiting calls from elsewhere end). A second call does nothing.
  void Stop();

 private:
  const unsigned index_;
  boost::asio::io_context& context_;
  const admin::MetricsShard metrics_;
  server_grpc::ThreadCalls backend_;
};

// The context of a backend call awaited on `thread` (null: none, so the call goes on a shared
// transport), sending `metadata` (null: none), with a deadline `callTimeout` from now (zero: none).
inline server_grpc::CallContext BackendCallContext(
    IoThread* thread, std::shared_ptr<const server_grpc::CallMetadata> metadata,
    std::chrono::nanoseconds callTimeout) {
  server_grpc::CallContext context;
  if (thread) context.thread = &thread->backend();
  context.metadata = std::move(metadata);
  if (callTimeout > std::chrono::nanoseconds::zero()) context.deadline = Clock::now() + callTimeout;
  return context;
}

// One IoThread for each I/O thread of a listener, by the listener's index.
class IoThreads {
 public:
  // `metrics` null: nothing is recorded; else it has a shard for each of the listener's threads.
  // The listener must outlive this.
  IoThreads(http::Listener& listener, const admin::Metrics* metrics);
  ~IoThreads() { Stop(); }
  IoThreads(const IoThreads&) = delete;
  IoThreads& operator=(const IoThreads&) = delete;

  unsigned size() const { return static_cast<unsigned>(threads_.size()); }
  // The state of thread `index`, or null for an index that no thread of the listener has.
  IoThread* Of(unsigned index) { return index < threads_.size() ? threads_[index].get() : nullptr; }

  // Stops each thread's state, after the listener's Serve has returned and before the listener
  // goes. A second call does nothing.
  void Stop();

 private:
  std::vector<std::unique_ptr<IoThread>> threads_;
};

}  // namespace morvalen::server

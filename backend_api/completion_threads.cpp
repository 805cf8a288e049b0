/*
 * Spreads grpc++ completions over a fixed set of queues, each drained by one detached thread that
 * runs Done itself, so a slow Done delays later completions on its queue.
 */
#include "backend_api/completion_threads.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace morvalen::server_grpc {
namespace {

struct Queues {
  std::vector<std::unique_ptr<grpc::CompletionQueue>> cqs;
  std::atomic<size_t> next{0};
};

Queues* makeQueues() {
  auto* q = new Queues;
  // An unknown core count reads as 0 and still gives 2 queues; 6 gives 3, 32 gives 8.
  unsigned n = std::clamp(std::thread::hardware_concurrency() / 2, 2u, 8u);
  for (unsigned i = 0; i < n; ++i) {
    q->cqs.push_back(std::make_unique<grpc::CompletionQueue>());
    // Captures the queue's own address, which stays valid when push_back reallocates the vector.
    std::thread([cq = q->cqs.back().get()] {
      void* tag = nullptr;
      bool ok = false;
      while (cq->Next(&tag, &ok)) static_cast<CompletionTag*>(tag)->Done(ok);
    }).detach();
  }
  return q;
}

}  // namespace

CompletionThreads& CompletionThreads::Get() {
  static CompletionThreads t;
  return t;
}

grpc::CompletionQueue* CompletionThreads::Next() {
  static Queues* q = makeQueues();  // lives as long as the process, as its threads do
  // Relaxed order is enough: the counter only picks an index and publishes no other data.
  return q->cqs[q->next.fetch_add(1, std::memory_order_relaxed) % q->cqs.size()].get();
}

}  // namespace morvalen::server_grpc

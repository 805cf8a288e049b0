// Completion queues on threads of the stub's own, for grpc++'s completion-queue API: each call is
// bound to one queue (round-robin), and the queue's thread runs the call's completion.
//
// Thread-safety: Next may be called from any thread.
#pragma once

#include <grpcpp/completion_queue.h>

namespace morvalen::server_grpc {

// What a completion-queue tag is: the thread calls Done with the operation's outcome.
class CompletionTag {
 public:
  virtual void Done(bool ok) = 0;

 protected:
  ~CompletionTag() = default;
};

class CompletionThreads {
 public:
  static CompletionThreads& Get();
  grpc::CompletionQueue* Next();
};

}  // namespace morvalen::server_grpc

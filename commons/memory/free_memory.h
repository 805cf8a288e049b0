// Gives the allocator's free pages back to the system after a spike. A burst of big messages
// leaves the freed blocks in tcmalloc's page heap, which keeps them mapped and resident for good;
// this task, on a thread of its own, looks every period at how many free bytes the page heap
// holds and, above a bound, returns them to the system in small steps.
//
//   FreeMemoryReturner returner;   // start-up owns it
//   returner.Start();
//   ...
//   returner.Stop();               // or its destructor
//
// Each step holds the page heap's lock while the pages are released, and an I/O thread that
// needs the page heap then (for a big block, or to refill a size class) waits for it: steps are
// small and apart, so such a wait stays short. The thread keeps the ordinary priority, as a thread
// that could be starved while holding that lock would hold up the I/O threads longer still.
// While it runs, tcmalloc's own gradual release is off: that one returns whole spans on whichever
// thread frees memory. In a build without tcmalloc (the system allocator chosen at configure time,
// every sanitizer build) Start does nothing.
//
// What a spike leaves in the threads' own caches (blocks of the sizes the message buffers grew
// through) does not reach the page heap by itself, and only a thread can empty its own cache. So
// when a look finds a spike to return, the task first asks each thread it was given, once, to
// empty its cache, and then returns what that freed with the rest, after taking back from
// tcmalloc's transfer cache the batches that it would otherwise keep for good. Start-up gives it
// the I/O threads; the ask is posted to each, and runs there between two handlers.
//
// Thread-safety: SetThreads, Start and Stop from the owner's thread; the task runs on its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace morvalen::memory {

class FreeMemoryReturner {
 public:
  struct Options {
    std::chrono::milliseconds period{1000};  // between looks at the page heap
    size_t keep = size_t{1} << 20;           // free bytes left alone
    size_t step = size_t{1} << 20;           // returned at a time, at least
    std::chrono::microseconds pause{500};    // between steps, when there are more
  };

  FreeMemoryReturner() : FreeMemoryReturner(Options{}) {}
  explicit FreeMemoryReturner(Options options) : options_(options) {}
  FreeMemoryReturner(const FreeMemoryReturner&) = delete;
  FreeMemoryReturner& operator=(const FreeMemoryReturner&) = delete;
  ~FreeMemoryReturner() { Stop(); }

  // Whether this build allocates with tcmalloc, whose page heap can be asked.
  static bool Available();
  // The free bytes the page heap holds now, mapped and resident; 0 without tcmalloc.
  static size_t FreeBytes();

  // Runs a task on one thread of the process, later; start-up posts it onto an I/O thread's
  // context.
  using Post = std::function<void(std::function<void()>)>;
  // The threads whose caches are emptied after a spike; before Start.
  void SetThreads(std::vector<Post> threads) { threads_ = std::move(threads); }

  void Start();
  void Stop();

 private:
  void run();
  // Asks each given thread to empty its own cache into the shared lists.
  void emptyThreadCaches();
  // Returns free bytes above the bound in steps; false when stopped meanwhile.
  bool returnFree();
  // Waits `d` or until Stop; false when stopped.
  bool wait(std::chrono::microseconds d);

  const Options options_;
  std::vector<Post> threads_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
  double release_rate_ = -1;  // tcmalloc's own, while the task runs; -1: not changed
};

}  // namespace morvalen::memory

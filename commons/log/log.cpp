#include "commons/log/log.h"

#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace morvalen::log {
namespace {

// Entries are queued and written by a thread of the logger's own, so that no thread that logs
// (an I/O thread, say) ever waits for standard error: a slow terminal or a full pipe holds up only
// the writer. Under load one write(2) carries many entries, and a thread that logs makes no system
// call at all while the writer naps. What does not fit below the bound is dropped and counted.
constexpr size_t kQueueBound = 1 << 20;
// How long the writer waits for more entries after a write before it sleeps until woken. An
// entry that arrives meanwhile is written at most this late.
constexpr std::chrono::milliseconds kNap{1};
// How long the end of the process waits for standard error to take the next piece of what is
// still queued (and for a write of the writer's to finish) before it drops the rest: a reader
// that has stalled must not keep a stopped gateway from exiting.
constexpr std::chrono::milliseconds kPatienceAtEnd{1000};

struct Writer {
  std::mutex mtx;
  std::condition_variable wake;  // the writer waits here for entries
  std::condition_variable idle;  // the final flush waits here for a write in progress
  std::string queued;
  std::vector<size_t> ends;  // where each queued entry ends in `queued`
  bool started = false;
  // Set once the process ends (or the writer thread could not start): entries are then written
  // at once, under mtx, by the thread that logs them, waiting at most kPatienceAtEnd.
  bool direct = false;
  bool asleep = false;   // waiting without a time limit: whoever queues an entry must wake it
  bool writing = false;  // a batch is being written outside the lock
  bool gave_up = false;  // standard error took nothing within kPatienceAtEnd: wait no more
  // Entries dropped since start: queued past the bound, or not taken by standard error.
  std::atomic<uint64_t> dropped{0};
  uint64_t unreported = 0;  // of them, those not yet told in an entry of their own
  std::function<void(std::string_view)> sink;
};

// Never destroyed: the writer thread and late entries (from static destructors, say) may use it
// while the process ends.
Writer& writer() {
  static Writer* w = new Writer;
  return *w;
}

// localtime_r takes a process-wide lock; under load the logger would serialise every I/O thread
// on it, so each thread formats the prefix once per second. The cache has no destructor: entries
// logged while the process ends (the flush at exit among them) come after the main thread's
// thread_local objects are destroyed.
std::string_view prefix() {
  thread_local time_t cached_second = -1;
  thread_local char cached[32];
  thread_local size_t cached_size = 0;
  time_t now = time(nullptr);
  if (now != cached_second) {
    struct tm local {};
    localtime_r(&now, &local);
    cached_size = strftime(cached, sizeof cached, "%Y/%m/%d %H:%M:%S ", &local);
    cached_second = now;
  }
  return {cached, cached_size};
}

// Writes `bytes` to standard error, waiting as long as it takes; what was written before a
// failure (a closed pipe, say) or all of it.
size_t writeAll(std::string_view bytes) {
  size_t written = 0;
  while (written < bytes.size()) {
    ssize_t n = ::write(STDERR_FILENO, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;  // nowhere left to report it
    }
    written += static_cast<size_t>(n);
  }
  return written;
}

// The same, waiting at most kPatienceAtEnd for standard error to take each piece, and not at all
// once it has let that pass. A piece is at most PIPE_BUF bytes, which a pipe that polls writable
// takes without blocking.
size_t writeWithin(Writer& w, std::string_view bytes) {
  size_t written = 0;
  while (written < bytes.size() && !w.gave_up) {
    pollfd out{STDERR_FILENO, POLLOUT, 0};
    const int ready = ::poll(&out, 1, static_cast<int>(kPatienceAtEnd.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      w.gave_up = true;
      break;
    }
    const size_t piece = std::min(bytes.size() - written, size_t{PIPE_BUF});
    ssize_t n = ::write(STDERR_FILENO, bytes.data() + written, piece);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    written += static_cast<size_t>(n);
  }
  return written;
}

// How many of the entries ending at `ends` were not written whole when `written` bytes were.
uint64_t unwritten(const std::vector<size_t>& ends, size_t written) {
  return static_cast<uint64_t>(ends.end() - std::upper_bound(ends.begin(), ends.end(), written));
}

// Requires w.mtx.
void countDropped(Writer& w, uint64_t entries) {
  if (entries == 0) return;
  w.dropped.fetch_add(entries, std::memory_order_relaxed);
  w.unreported += entries;
}

void append(std::string& to, std::string_view text, bool always_break) {
  to.append(prefix()).append(text);
  if (always_break || text.empty() || text.back() != '\n') to.push_back('\n');
}

// The entry that tells of `dropped` entries; it is not counted as one that could be dropped.
void appendReport(std::string& to, uint64_t dropped) {
  append(to, std::to_string(dropped) + " log entries dropped", true);
}

std::string entryOf(std::string_view text, bool always_break) {
  std::string entry;
  append(entry, text, always_break);
  return entry;
}

// Writes one batch outside the lock, with the entry that tells of `reported` dropped ones after
// it, and counts what standard error did not take. Requires `lock` on w.mtx; holds it again after.
void writeBatch(Writer& w, std::unique_lock<std::mutex>& lock, std::string& batch,
                std::vector<size_t>& ends, uint64_t reported) {
  if (reported > 0) appendReport(batch, reported);
  w.writing = true;
  lock.unlock();
  const size_t written = writeAll(batch);
  lock.lock();
  w.writing = false;
  countDropped(w, unwritten(ends, written));
  // A report that did not get through is made again with the next batch.
  if (written < batch.size()) w.unreported += reported;
}

void writerLoop(Writer& w) {
  std::string batch;
  std::vector<size_t> ends;
  std::unique_lock lock(w.mtx);
  for (;;) {
    if (w.queued.empty()) {
      w.wake.wait_for(lock, kNap);
      if (w.queued.empty()) {
        w.asleep = true;
        w.wake.wait(lock, [&] { return !w.queued.empty() || w.direct; });
        w.asleep = false;
      }
    }
    if (w.direct) return;  // the process is ending: entries are written where they are logged
    batch.swap(w.queued);
    ends.swap(w.ends);
    const uint64_t reported = std::exchange(w.unreported, 0);
    writeBatch(w, lock, batch, ends, reported);
    batch.clear();
    ends.clear();
    if (w.direct) {
      w.idle.notify_all();
      return;
    }
  }
}

// Writes `bytes` (whose entries end at `ends`) directly, counting what standard error did not take.
// Requires w.mtx.
void writeDirect(Writer& w, std::string_view bytes, const std::vector<size_t>& ends) {
  countDropped(w, unwritten(ends, writeWithin(w, bytes)));
}

// Writes what is queued and switches to direct writes. Requires w.mtx.
void flushLocked(Writer& w, std::unique_lock<std::mutex>& lock) {
  w.direct = true;
  w.wake.notify_all();  // a sleeping writer ends
  if (!w.idle.wait_for(lock, kPatienceAtEnd, [&] { return !w.writing; })) {
    // The writer is still held up by standard error: what is queued would wait behind it.
    w.gave_up = true;
  }
  if (w.unreported > 0) {
    appendReport(w.queued, std::exchange(w.unreported, 0));
  }
  writeDirect(w, w.queued, w.ends);
  w.queued.clear();
  w.ends.clear();
}

void flushAtExit() {
  Writer& w = writer();
  std::unique_lock lock(w.mtx);
  flushLocked(w, lock);
}

// Requires w.mtx. False when entries must be written directly.
bool startWriter(Writer& w) {
  if (w.direct) return false;
  if (w.started) return true;
  w.started = true;
  try {
    std::thread(writerLoop, std::ref(w)).detach();
  } catch (const std::system_error&) {
    w.direct = true;
    return false;
  }
  std::atexit(flushAtExit);
  return true;
}

void output(std::string_view text, bool always_break) {
  Writer& w = writer();
  std::unique_lock lock(w.mtx);
  if (w.sink) return w.sink(entryOf(text, always_break));
  if (!startWriter(w)) {
    const std::string entry = entryOf(text, always_break);
    return writeDirect(w, entry, {entry.size()});
  }
  if (w.queued.size() >= kQueueBound) return countDropped(w, 1);
  append(w.queued, text, always_break);
  w.ends.push_back(w.queued.size());
  bool wake = w.asleep;
  lock.unlock();
  if (wake) w.wake.notify_one();
}

[[noreturn]] void fatal(std::string_view text, bool always_break) {
  output(text, always_break);
  flushAtExit();
  std::_Exit(1);
}

}  // namespace

void Print(std::string_view text) { output(text, false); }

void Printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  int n = vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  if (n > 0) vsnprintf(text.data(), text.size() + 1, format, args);
  va_end(args);
  output(text, false);
}

void Println(std::string_view text) { output(text, true); }

void Fatal(std::string_view text) { fatal(text, false); }

void Fatalln(std::string_view text) { fatal(text, true); }

uint64_t DroppedEntries() { return writer().dropped.load(std::memory_order_relaxed); }

void SetSinkForTesting(std::function<void(std::string_view)> s) {
  Writer& w = writer();
  std::lock_guard lock(w.mtx);
  w.sink = std::move(s);
}

}  // namespace morvalen::log

#include "commons/log/log.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <thread>

namespace morvalen::log {
namespace {

// Entries are queued and written by a thread of the logger's own, so that no thread that logs
// (an I/O thread, say) ever waits for standard error: a slow terminal or a full pipe then holds
// up only the writer, until the queue reaches its bound. Under load one write(2) carries many
// entries, and a thread that logs makes no system call at all while the writer naps.
constexpr size_t kQueueBound = 1 << 20;
// How long the writer waits for more entries after a write before it sleeps until woken. An
// entry that arrives meanwhile is written at most this late.
constexpr std::chrono::milliseconds kNap{1};

struct Writer {
  std::mutex mtx;
  std::condition_variable wake;  // the writer waits here for entries
  std::condition_variable room;  // threads that log wait here while the queue is at its bound
  std::condition_variable idle;  // the final flush waits here for a write in progress
  std::string queued;
  bool started = false;
  // Set once the process ends (or the writer thread could not start): entries are then written
  // at once, under mtx, by the thread that logs them.
  bool direct = false;
  bool asleep = false;   // waiting without a time limit: whoever queues an entry must wake it
  bool writing = false;  // a batch is being written outside the lock
  std::function<void(std::string_view)> sink;
};

// Never destroyed: the writer thread and late entries (from static destructors, say) may use it
// while the process ends.
Writer& writer() {
  static Writer* w = new Writer;
  return *w;
}

// localtime_r takes a process-wide lock; under load the logger would serialise every I/O thread
// on it, so each thread formats the prefix once per second.
const std::string& prefix() {
  thread_local time_t cached_second = -1;
  thread_local std::string cached;
  time_t now = time(nullptr);
  if (now != cached_second) {
    struct tm local {};
    localtime_r(&now, &local);
    char buf[32];
    size_t n = strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &local);
    cached.assign(buf, n);
    cached_second = now;
  }
  return cached;
}

void writeAll(std::string_view entry) {
  while (!entry.empty()) {
    ssize_t n = ::write(STDERR_FILENO, entry.data(), entry.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report it
    }
    entry.remove_prefix(static_cast<size_t>(n));
  }
}

void writerLoop(Writer& w) {
  std::string batch;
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
    bool was_full = w.queued.size() >= kQueueBound;
    batch.swap(w.queued);
    w.writing = true;
    lock.unlock();
    if (was_full) w.room.notify_all();
    writeAll(batch);
    batch.clear();
    lock.lock();
    w.writing = false;
    if (w.direct) {
      w.idle.notify_all();
      return;
    }
  }
}

// Writes what is queued and switches to direct writes. Requires w.mtx.
void flushLocked(Writer& w, std::unique_lock<std::mutex>& lock) {
  w.direct = true;
  w.idle.wait(lock, [&] { return !w.writing; });
  writeAll(w.queued);
  w.queued.clear();
  w.wake.notify_all();  // a sleeping writer ends
  w.room.notify_all();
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

void append(std::string& to, std::string_view text, bool always_break) {
  to.append(prefix()).append(text);
  if (always_break || text.empty() || text.back() != '\n') to.push_back('\n');
}

std::string entryOf(std::string_view text, bool always_break) {
  std::string entry;
  append(entry, text, always_break);
  return entry;
}

void output(std::string_view text, bool always_break) {
  Writer& w = writer();
  std::unique_lock lock(w.mtx);
  if (w.sink) return w.sink(entryOf(text, always_break));
  if (startWriter(w)) w.room.wait(lock, [&] { return w.queued.size() < kQueueBound || w.direct; });
  // No writer thread, or the process began to end while this thread waited for room.
  if (w.direct) return writeAll(entryOf(text, always_break));
  append(w.queued, text, always_break);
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

void SetSinkForTesting(std::function<void(std::string_view)> s) {
  Writer& w = writer();
  std::lock_guard lock(w.mtx);
  w.sink = std::move(s);
}

}  // namespace morvalen::log

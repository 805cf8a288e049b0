#include "commons/log/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace morvalen::log {
namespace {

std::mutex& writerMTX() {
  static std::mutex mtx;
  return mtx;
}

std::function<void(std::string_view)>& sink() {
  static std::function<void(std::string_view)> s;
  return s;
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

void output(std::string_view text, bool always_break) {
  std::string entry;
  entry.reserve(prefix().size() + text.size() + 1);
  entry.append(prefix()).append(text);
  if (always_break || text.empty() || text.back() != '\n') entry.push_back('\n');
  std::lock_guard lock(writerMTX());
  if (sink()) {
    sink()(entry);
  } else {
    writeAll(entry);
  }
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

void Fatal(std::string_view text) {
  output(text, false);
  std::_Exit(1);
}

void Fatalln(std::string_view text) {
  output(text, true);
  std::_Exit(1);
}

void SetSinkForTesting(std::function<void(std::string_view)> s) {
  std::lock_guard lock(writerMTX());
  sink() = std::move(s);
}

}  // namespace morvalen::log

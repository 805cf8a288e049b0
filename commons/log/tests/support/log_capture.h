// A test's capture of the process log: every entry, prefix and all, from construction to
// destruction, instead of standard error. As log::SetSinkForTesting requires, make it before any
// thread of the test logs, and let it go once they are gone.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "commons/log/log.h"

namespace morvalen::log::testing {

class LogCapture {
 public:
  LogCapture() {
    SetSinkForTesting([this](std::string_view entry) {
      std::lock_guard lock(mu_);
      entries_.emplace_back(entry);
    });
  }
  ~LogCapture() { SetSinkForTesting(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Entries() {
    std::lock_guard lock(mu_);
    return entries_;
  }

  // How many entries hold `part`.
  size_t Count(std::string_view part) {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const std::string& entry : entries_) n += entry.find(part) != std::string::npos;
    return n;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> entries_;
};

}  // namespace morvalen::log::testing

// The log entries written while a LogLines lives, for tests: their texts without the date-and-time
// prefix and the line break.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "commons/log/log.h"

namespace morvalen::server_grpc::testing {

class LogLines {
 public:
  LogLines() {
    log::SetSinkForTesting([this](std::string_view entry) {
      std::lock_guard lock(mu_);
      std::string text(entry.size() > 20 ? entry.substr(20) : entry);
      while (!text.empty() && text.back() == '\n') text.pop_back();
      lines_.push_back(std::move(text));
    });
  }
  ~LogLines() { log::SetSinkForTesting(nullptr); }
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;

  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace morvalen::server_grpc::testing

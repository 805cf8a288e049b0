// The process logger: one writer, each entry one write to standard error, prefixed with the local
// date and time as "YYYY/MM/DD HH:MM:SS ". There are no levels.
//
// Thread-safety: all functions may be called from any thread; entries never interleave.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace morvalen::log {

// Formatted entry: a line break is appended only when the text lacks one.
void Print(std::string_view text);
// printf-style formatted entry, same line-break rule as Print.
void Printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Line entry: the text plus exactly one line break.
void Println(std::string_view text);
// Fatal entries: the entry, then the process ends with status 1.
[[noreturn]] void Fatal(std::string_view text);
[[noreturn]] void Fatalln(std::string_view text);

// Tests may capture whole entries (prefix included) instead of writing them to standard error.
// Pass an empty function to restore standard error. Not for use while other threads log.
void SetSinkForTesting(std::function<void(std::string_view entry)> sink);

}  // namespace morvalen::log

// The process logger: entries to standard error, each prefixed with the local date and time as
// "YYYY/MM/DD HH:MM:SS ". There are no levels.
//
// Entries are queued and written by the logger's own thread, in the order they were logged; a
// thread that logs never waits for standard error. While a megabyte of entries is queued (standard
// error takes nothing: a pipe nobody reads), further entries are dropped, and so are entries that
// standard error refuses (a closed pipe, in a program that ignores SIGPIPE); both are counted, and
// "N log entries dropped" is logged with the next entries that standard error takes. What is queued
// is written before the process ends through exit (returning from main) or Fatal, as far as
// standard error takes it within a second of each piece; an entry logged in the last millisecond
// before a crash or a kill may be lost.
//
// Thread-safety: all functions may be called from any thread; entries never interleave.
#pragma once

#include <cstdint>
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

// Entries dropped since the process started, for the metrics.
uint64_t DroppedEntries();

// Tests may capture whole entries (prefix included) instead of writing them to standard error.
// Pass an empty function to restore standard error. Not for use while other threads log.
void SetSinkForTesting(std::function<void(std::string_view entry)> sink);

}  // namespace morvalen::log

/*
 * Reads CPU time, memory, start time and descriptor figures of the running process from /proc and
 * system calls, and writes them as process_* families. ReadProcessStats gathers the figures into
 * one struct; if /proc/self/stat or the boot time cannot be read it returns an error, and
 * WriteProcessStats then writes nothing. Nothing is cached, so a scrape reads the files anew.
 */
#include "admin/process_stats.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace morvalen::admin {
namespace {

// Reads to the end of the stream instead of asking for a size, since files under /proc commonly
// report a size of 0.
Result<std::string> readFile(const char* path) {
  std::ifstream in(path);
  if (!in) return Error::New(std::string("cannot read ") + path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The fields of /proc/self/stat after the command name, which may hold blanks and parentheses;
// fields[0] is the state, field 3 of proc(5).
Result<std::vector<std::string>> statFields() {
  auto stat = readFile("/proc/self/stat");
  if (!stat.ok()) return stat.error();
  // The last parenthesis closes the name: in "7 (a) b) S 1" the first one would cut inside it.
  const auto close = stat->rfind(')');
  if (close == std::string::npos) return Error::New("/proc/self/stat has no command name");
  std::istringstream rest(stat->substr(close + 1));
  std::vector<std::string> fields;
  for (std::string field; rest >> field;) fields.push_back(std::move(field));
  // Counting from field 3, 22 entries reach field 24, the highest that ReadProcessStats asks for.
  if (fields.size() < 22) return Error::New("/proc/self/stat is too short");
  return fields;
}

// The boot time, seconds since the epoch: the "btime" line of /proc/stat.
Result<uint64_t> bootTime() {
  auto stat = readFile("/proc/stat");
  if (!stat.ok()) return stat.error();
  // The leading line feed ties the match to the start of a line; the 7 added below is the length
  // of this search text.
  const auto at = stat->find("\nbtime ");
  if (at == std::string::npos) return Error::New("/proc/stat has no btime");
  return std::strtoull(stat->c_str() + at + 7, nullptr, 10);
}

uint64_t countOpenFds() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  uint64_t count = 0;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count > 0 ? count - 1 : 0;  // less the descriptor of the listing itself
}

// Field N of proc(5) in the fields that statFields returns.
uint64_t field(const std::vector<std::string>& fields, int n) {
  // Field 3 is at index 0, so field 14 is at index 11; n must lie between 3 and the last field
  // read.
  return std::strtoull(fields[n - 3].c_str(), nullptr, 10);
}

}  // namespace

Result<ProcessStats> ReadProcessStats() {
  auto fields = statFields();
  if (!fields.ok()) return fields.error();
  auto boot = bootTime();
  if (!boot.ok()) return boot.error();
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  ProcessStats stats;
  // User and system time are counted in clock ticks: 250 and 50 at 100 ticks a second make 3 s.
  stats.cpu_seconds = static_cast<double>(field(*fields, 14) + field(*fields, 15)) / ticks;
  // Field 22 counts ticks from boot to the start of the process, hence the boot time added.
  stats.start_time_seconds = static_cast<double>(*boot) + field(*fields, 22) / ticks;
  stats.virtual_bytes = field(*fields, 23);
  // Field 24 counts pages, while field 23 is in bytes already.
  stats.resident_bytes = field(*fields, 24) * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  stats.open_fds = countOpenFds();
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    stats.max_fds = limit.rlim_cur;
  }
  return stats;
}

void WriteProcessStats(TextWriter& out) {
  auto stats = ReadProcessStats();
  if (!stats.ok()) return;
  out.Family("process_cpu_seconds_total",
             "CPU time used by the process, user and system, in seconds.", "counter");
  out.Sample("process_cpu_seconds_total", {}, stats->cpu_seconds);
  out.Family("process_open_fds", "File descriptors the process has open.", "gauge");
  out.Sample("process_open_fds", {}, stats->open_fds);
  // Zero stands for no limit, or for one that could not be read, so the family is left out.
  if (stats->max_fds > 0) {
    out.Family("process_max_fds", "The limit on open file descriptors (the soft limit).", "gauge");
    out.Sample("process_max_fds", {}, stats->max_fds);
  }
  out.Family("process_virtual_memory_bytes", "Virtual memory of the process, in bytes.", "gauge");
  out.Sample("process_virtual_memory_bytes", {}, stats->virtual_bytes);
  out.Family("process_resident_memory_bytes", "Resident memory of the process, in bytes.", "gauge");
  out.Sample("process_resident_memory_bytes", {}, stats->resident_bytes);
  out.Family("process_start_time_seconds",
             "When the process started, in seconds since the Unix epoch.", "gauge");
  out.Sample("process_start_time_seconds", {}, stats->start_time_seconds);
}

}  // namespace morvalen::admin

/*
 * Measures process trees through /proc. SampleTree is the full reading: it lists the processes,
 * follows the parent links down from the root and adds up CPU ticks and memory over the tree.
 * TreeOf does only the walk, so that a caller can keep the list and hand it to RssKib or ResetPeak
 * repeatedly without another scan of /proc. Processes may end in the meantime, and one whose files
 * can no longer be read adds nothing to the sums.
 */
#include "bench/loadgen/proc_watch.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

namespace morvalen::loadgen {
namespace {

struct StatLine {
  pid_t ppid = 0;
  uint64_t ticks = 0;  // utime + stime
};

// /proc/PID/stat: the command name may hold blanks and parentheses, so fields are counted from
// the last ')'.
bool ReadStat(pid_t pid, StatLine& out) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  // A process that ended since it was listed yields no line. out is written only once all the
  // fields were read.
  if (!std::getline(in, line)) return false;
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream fields(line.substr(close + 1));
  std::string state;
  long long skip = 0;
  unsigned long long utime = 0, stime = 0;
  long long ppid = 0;
  fields >> state >> ppid;
  for (int i = 0; i < 9; ++i) fields >> skip;  // pgrp .. cmajflt
  fields >> utime >> stime;
  if (!fields) return false;
  out.ppid = static_cast<pid_t>(ppid);
  out.ticks = utime + stime;
  return true;
}

// Adds to both sums instead of setting them, so SampleTree can pass the same fields for each
// process of the tree. A process without these lines, such as a kernel thread, adds nothing.
void ReadMemory(pid_t pid, uint64_t& rss_kib, uint64_t& hwm_kib) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    unsigned long long kib = 0;
    if (std::sscanf(line.c_str(), "VmRSS: %llu kB", &kib) == 1) rss_kib += kib;
    if (std::sscanf(line.c_str(), "VmHWM: %llu kB", &kib) == 1) hwm_kib += kib;
  }
}

std::map<pid_t, StatLine> AllProcesses() {
  std::map<pid_t, StatLine> all;
  DIR* dir = opendir("/proc");
  if (dir == nullptr) return all;
  while (dirent* entry = readdir(dir)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0') continue;
    StatLine stat;
    if (ReadStat(static_cast<pid_t>(pid), stat)) all[static_cast<pid_t>(pid)] = stat;
  }
  closedir(dir);
  return all;
}

std::vector<pid_t> Descendants(const std::map<pid_t, StatLine>& all, pid_t root) {
  if (all.find(root) == all.end()) return {};
  std::vector<pid_t> tree{root};
  // Breadth first over the parent links; the table is finite, so this ends.
  for (size_t i = 0; i < tree.size(); ++i) {
    for (const auto& [pid, stat] : all) {
      // push_back may move the vector's storage, so tree is read by index, not by iterator.
      if (stat.ppid == tree[i]) tree.push_back(pid);
    }
  }
  return tree;
}

}  // namespace

ProcSample SampleTree(pid_t root) {
  ProcSample sample;
  const std::map<pid_t, StatLine> all = AllProcesses();
  const std::vector<pid_t> tree = Descendants(all, root);
  if (tree.empty()) return sample;
  sample.alive = true;
  // 250 ticks at 100 ticks a second are 2.5 s.
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  for (pid_t pid : tree) {
    sample.cpu_s += static_cast<double>(all.at(pid).ticks) / tick;
    ReadMemory(pid, sample.rss_kib, sample.hwm_kib);
  }
  sample.processes = static_cast<int>(tree.size());
  return sample;
}

std::vector<pid_t> TreeOf(pid_t root) { return Descendants(AllProcesses(), root); }

uint64_t RssKib(const std::vector<pid_t>& pids) {
  static const uint64_t page_kib = static_cast<uint64_t>(sysconf(_SC_PAGESIZE)) / 1024;
  uint64_t kib = 0;
  for (pid_t pid : pids) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/statm", static_cast<int>(pid));
    FILE* f = std::fopen(path, "r");
    if (f == nullptr) continue;
    unsigned long long size = 0, resident = 0;
    // The second field of statm counts pages: 1000 pages of 4 KiB are 4000 KiB.
    if (std::fscanf(f, "%llu %llu", &size, &resident) == 2) kib += resident * page_kib;
    std::fclose(f);
  }
  return kib;
}

bool ResetPeak(const std::vector<pid_t>& pids) {
  // An empty list gives false. The write comes before the && below, so one refusal does not stop
  // the remaining resets.
  bool all = !pids.empty();
  for (pid_t pid : pids) {
    std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
    out << "5\n";
    // The stream buffers the text, so a refusal by the kernel shows in good() only after the
    // flush.
    out.flush();
    all = all && out.good();
  }
  return all;
}

double SelfCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

uint64_t RaiseFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    // Read again, so the result is the limit in force even if the raise was refused.
    getrlimit(RLIMIT_NOFILE, &limit);
  }
  return static_cast<uint64_t>(limit.rlim_cur);
}

}  // namespace morvalen::loadgen

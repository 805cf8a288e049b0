// CPU time and memory of processes under test, read from /proc, and the load generator's own CPU
// time. A watched process counts together with all its descendants, so a gateway that forks
// workers is measured whole.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace morvalen::loadgen {

struct ProcSample {
  bool alive = false;
  double cpu_s = 0;      // user + system time of the process tree so far
  uint64_t rss_kib = 0;  // VmRSS summed over the tree
  uint64_t hwm_kib = 0;  // VmHWM summed over the tree (the peak, per process)
  int processes = 0;
};

// One watched process tree, named for the report.
struct Watch {
  std::string name;
  pid_t pid = 0;
};

ProcSample SampleTree(pid_t root);
// The process and its descendants as they are now, for reading the same ones quickly and often.
std::vector<pid_t> TreeOf(pid_t root);
// Resident memory summed over these processes (the live ones), from /proc/PID/statm.
uint64_t RssKib(const std::vector<pid_t>& pids);
// Sets the peak (VmHWM) of these processes back to their present RSS, so that VmHWM read later
// is the peak since now; false where the system refuses.
bool ResetPeak(const std::vector<pid_t>& pids);
// User + system CPU seconds of this process (all its threads) so far.
double SelfCpuSeconds();
// Raises the soft limit of open files to the hard limit; returns the limit now in force.
uint64_t RaiseFileLimit();

}  // namespace morvalen::loadgen

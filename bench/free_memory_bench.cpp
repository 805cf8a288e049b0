// What returning free memory costs the threads that allocate meanwhile. Three "I/O" threads
// allocate and free blocks of 4 KiB to 1 MiB (the big ones go to tcmalloc's page heap, whose lock
// the returner takes) and time each pair. Phases: a quiet baseline; a spike of big blocks freed
// while the returner runs as start-up has it, until the memory is back with the system; the
// returner idle; the same spike with tcmalloc left to itself. Prints the workers' latencies per
// phase, its length and the CPU the whole process spent in it.
//
//   BUILD/bench/free_memory_bench [spike MiB, default 1200]
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "commons/memory/free_memory.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using morvalen::memory::FreeMemoryReturner;

struct Worker {
  std::vector<uint32_t> ns;  // one entry per allocate-and-free pair
  std::atomic<bool> record{false};
};

void allocate(Worker& w, const std::atomic<bool>& done) {
  uint32_t seed = 12345;
  while (!done.load(std::memory_order_relaxed)) {
    seed = seed * 1103515245 + 12345;
    const size_t size = size_t{4096} << (seed >> 16) % 9;  // 4 KiB .. 1 MiB
    const auto t0 = Clock::now();
    char* p = static_cast<char*>(std::malloc(size));
    p[0] = 1;
    p[size - 1] = 1;
    std::free(p);
    const auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0);
    if (w.record.load(std::memory_order_relaxed))
      w.ns.push_back(static_cast<uint32_t>(took.count()));
    std::this_thread::sleep_for(20us);
  }
}

size_t residentMib() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<size_t>(resident) * 4096 >> 20;
}

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void report(const char* phase, std::vector<Worker>& workers, double seconds, double cpu) {
  std::vector<uint32_t> all;
  for (auto& w : workers) {
    all.insert(all.end(), w.ns.begin(), w.ns.end());
    w.ns.clear();
  }
  std::sort(all.begin(), all.end());
  const auto at = [&](double q) {
    return all.empty() ? 0 : all[static_cast<size_t>(q * (all.size() - 1))];
  };
  std::printf(
      "%-22s %8zu pairs  p50 %7.1f us  p99 %7.1f us  p99.9 %7.1f us  max %8.1f us  "
      "%.2f s, process CPU %.3f s\n",
      phase, all.size(), at(0.5) / 1e3, at(0.99) / 1e3, at(0.999) / 1e3,
      all.empty() ? 0.0 : all.back() / 1e3, seconds, cpu);
}

}  // namespace

int main(int argc, char** argv) {
  if (!FreeMemoryReturner::Available()) {
    std::fprintf(stderr, "tcmalloc is not in this build\n");
    return 1;
  }
  const size_t spike_mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1200;
  std::atomic<bool> done{false};
  std::vector<Worker> workers(3);
  std::vector<std::thread> threads;
  for (auto& w : workers) threads.emplace_back(allocate, std::ref(w), std::cref(done));

  const auto phase = [&](const char* name, auto&& body) {
    for (auto& w : workers) w.record = true;
    const double cpu0 = cpuSeconds();
    const auto t0 = Clock::now();
    body();
    const double took = std::chrono::duration<double>(Clock::now() - t0).count();
    for (auto& w : workers) w.record = false;
    std::this_thread::sleep_for(5ms);
    report(name, workers, took, cpuSeconds() - cpu0);
  };

  phase("baseline", [] { std::this_thread::sleep_for(3s); });
  const size_t rss_before = residentMib();
  const auto spike = [&] {
    std::vector<std::unique_ptr<char[]>> held;
    for (size_t i = 0; i < spike_mib / 4; ++i) {
      held.emplace_back(new char[4 << 20]);
      std::memset(held.back().get(), 1, 4 << 20);
    }
    std::printf("spike: %zu MiB resident, %zu MiB free in the page heap once freed\n",
                residentMib(), (FreeMemoryReturner::FreeBytes() >> 20) + spike_mib);
  };
  // Until the spike's memory is back with the system, or 20 s.
  const auto untilReturned = [&] {
    const auto give_up = Clock::now() + 20s;
    while (residentMib() > rss_before + 16 && Clock::now() < give_up) {
      std::this_thread::sleep_for(1ms);
    }
    std::printf("  then %zu MiB resident\n", residentMib());
  };
  FreeMemoryReturner returner;  // as start-up has it
  returner.Start();
  spike();
  phase("spike, returner", untilReturned);
  phase("returner idle", [] { std::this_thread::sleep_for(3s); });
  returner.Stop();
  spike();
  phase("spike, tcmalloc alone", untilReturned);
  done = true;
  for (auto& t : threads) t.join();
  return 0;
}

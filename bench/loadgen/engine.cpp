#include "bench/loadgen/engine.h"

#include <sched.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <fstream>
#include <memory>
#include <thread>

#include "bench/loadgen/session.h"

namespace morvalen::loadgen {
namespace {

namespace asio = boost::asio;
using Workers = std::vector<std::unique_ptr<Worker>>;

Clock::duration Seconds(double s) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

double SecondsBetween(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

int UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

Result<asio::ip::tcp::endpoint> Endpoint(const Options& o) {
  const std::string host = o.host == "localhost" ? "127.0.0.1" : o.host;
  boost::system::error_code ec;
  const asio::ip::address address = asio::ip::make_address(host, ec);
  if (ec) return Error::New("--url: the host must be an IP address: " + o.host);
  return asio::ip::tcp::endpoint(address, o.port);
}

// Polls `done` every few milliseconds until it holds or `deadline` passes.
template <class Pred>
bool WaitUntil(Pred done, Clock::time_point deadline) {
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

int Sum(const Workers& workers, std::atomic<int> Worker::*field) {
  int n = 0;
  for (const auto& w : workers) n += ((*w).*field).load(std::memory_order_relaxed);
  return n;
}

void Spawn(const Options& o, Workers& workers) {
  const int threads = static_cast<int>(workers.size());
  for (auto& w : workers) {
    // This worker's connections: every `threads`-th, starting at its index.
    const int mine = (o.conns - w->index + threads - 1) / threads;
    if (o.mode == Mode::kChurn) {
      for (int i = 0; i < mine; ++i) {
        const uint64_t seq_base = static_cast<uint64_t>(w->index + i * threads) * 10000000ULL;
        asio::co_spawn(w->ioc, Churn(*w, seq_base), asio::detached);
      }
      continue;
    }
    const int launchers = std::min(mine, o.connect_parallel);
    for (int j = 0; j < launchers; ++j) {
      asio::co_spawn(w->ioc, Launch(*w, w->index + j * threads, launchers * threads, o.conns),
                     asio::detached);
    }
  }
}

std::vector<ProcSample> SampleWatches(const Options& o) {
  std::vector<ProcSample> out;
  for (const Watch& watch : o.watches) out.push_back(SampleTree(watch.pid));
  return out;
}

void ReleaseAll(Workers& workers, Window window) {
  for (auto& w : workers) {
    Worker* worker = w.get();
    asio::post(worker->ioc, [worker, window] { worker->Release(window); });
  }
}

// Closes every connection and joins the threads; a thread whose connections do not finish within
// the grace period has its io_context stopped.
void Finish(Workers& workers, std::vector<std::thread>& threads,
            std::vector<std::atomic<bool>>& ended, double grace_s) {
  for (auto& w : workers) {
    Worker* worker = w.get();
    asio::post(worker->ioc, [worker] { worker->CloseAll(); });
  }
  auto all_ended = [&] {
    for (const auto& e : ended) {
      if (!e.load()) return false;
    }
    return true;
  };
  if (!WaitUntil(all_ended, Clock::now() + Seconds(grace_s))) {
    for (auto& w : workers) w->ioc.stop();
  }
  for (auto& t : threads) t.join();
}

}  // namespace

Result<Report> Run(const Options& o) {
  Result<asio::ip::tcp::endpoint> endpoint = Endpoint(o);
  if (!endpoint.ok()) return endpoint.error();
  const uint64_t fd_limit = RaiseFileLimit();
  if (o.mode != Mode::kChurn && static_cast<uint64_t>(o.conns) + 64 > fd_limit) {
    return Error::New("open-file limit " + std::to_string(fd_limit) + " is too low for " +
                      std::to_string(o.conns) + " connections");
  }
  Report report;
  report.options = o;
  report.threads = o.threads > 0 ? o.threads : std::min(UsableCores(), o.conns);
  const Wire wire(o.wire);
  Workers workers;
  for (int i = 0; i < report.threads; ++i) {
    workers.push_back(std::make_unique<Worker>(o, wire, i, *endpoint));
    if (o.max_requests > 0) {
      workers.back()->budget = o.max_requests / report.threads +
                               (static_cast<uint64_t>(i) < o.max_requests % report.threads);
    }
  }
  for (const Watch& watch : o.watches) report.watches.push_back(WatchReport{watch, {}, {}, {}});
  if (o.mode == Mode::kIdle) {
    std::vector<ProcSample> before = SampleWatches(o);
    for (size_t i = 0; i < before.size(); ++i) report.watches[i].before = before[i];
  }

  Spawn(o, workers);
  std::vector<std::atomic<bool>> ended(workers.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < workers.size(); ++i) {
    threads.emplace_back([&, i] {
      workers[i]->ioc.run();
      ended[i].store(true);
    });
  }

  // Opening: every attempt is bounded by the time-out, and at most connect_parallel run at once
  // per thread, so this is the worst case.
  const Clock::time_point open_start = Clock::now();
  if (o.mode != Mode::kChurn) {
    const double per_thread = static_cast<double>(o.conns) / report.threads;
    const double budget = 5 + o.timeout_s * (1 + per_thread / o.connect_parallel);
    report.incomplete = !WaitUntil([&] { return Sum(workers, &Worker::attempts_done) >= o.conns; },
                                   open_start + Seconds(budget));
  }
  report.open_s = SecondsBetween(open_start, Clock::now());

  const Clock::time_point now = Clock::now();
  Window window;
  window.start = o.mode == Mode::kIdle ? now : now + Seconds(o.warmup_s);
  window.end = window.start + Seconds(o.duration_s);
  if (o.mode != Mode::kIdle) ReleaseAll(workers, window);
  if (o.mode == Mode::kIdle && !o.ready_file.empty()) std::ofstream(o.ready_file) << "ready\n";

  std::this_thread::sleep_until(window.start);
  const double cpu_start = SelfCpuSeconds();
  std::vector<ProcSample> at_start = SampleWatches(o);
  for (size_t i = 0; i < at_start.size(); ++i) report.watches[i].start = at_start[i];

  auto all_budgets = [&] {
    for (const auto& w : workers) {
      if (!w->budget_reached.load()) return false;
    }
    return o.max_requests > 0;
  };
  WaitUntil(all_budgets, window.end);
  Clock::time_point end = std::min(Clock::now(), window.end);
  report.loadgen_cpu_s = SelfCpuSeconds() - cpu_start;
  std::vector<ProcSample> at_end = SampleWatches(o);
  for (size_t i = 0; i < at_end.size(); ++i) report.watches[i].end = at_end[i];
  report.held = Sum(workers, &Worker::alive);
  const bool by_count = all_budgets();

  Finish(workers, threads, ended, o.timeout_s + 5);
  if (by_count) {
    end = window.start;
    for (const auto& w : workers) end = std::max(end, w->budget_reached_at);
  }
  report.window_s = SecondsBetween(window.start, end);
  for (const auto& w : workers) {
    report.counters.Merge(w->counters);
    report.latency.Merge(w->latency);
  }
  return report;
}

}  // namespace morvalen::loadgen

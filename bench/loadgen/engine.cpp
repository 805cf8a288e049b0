/*
 * Runs one load test from the command-line options to a finished report. The calling thread is the
 * controller: it builds the workers, queues their connections as coroutines, starts one thread per
 * worker's io_context, waits for the connections to open, and hands over to the routine for the
 * mode. That routine reaches the workers by posting to their io_contexts and follows them by
 * polling their atomic counters. Counters and latencies are merged only after the threads have
 * been joined, so that merge needs no lock.
 */
#include "bench/loadgen/engine.h"

#include <sched.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <cmath>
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

// Counts the cores this process may run on, not those of the machine, so a run pinned to two cores
// gets two. Falls back to 1 when the affinity can't be read.
int UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

Result<std::vector<asio::ip::address>> Sources(const Options& o) {
  std::vector<asio::ip::address> out;
  for (const std::string& text : o.sources) {
    boost::system::error_code ec;
    out.push_back(asio::ip::make_address(text, ec));
    if (ec) return Error::New("--source: not an IP address: " + text);
  }
  return out;
}

// Names are not resolved: apart from "localhost", taken as the IPv4 loopback, the host must be an
// IP literal.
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
  // The condition is tested before the clock, so one that already holds counts even when the
  // deadline has passed.
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Adds up one counter over the workers while they run. The loads are relaxed and made one after
// another, so the total is good for progress and statistics but is no snapshot of a single
// instant.
template <class T>
T Sum(const Workers& workers, std::atomic<T> Worker::*field) {
  T n = 0;
  for (const auto& w : workers) n += ((*w).*field).load(std::memory_order_relaxed);
  return n;
}

// Must run before the threads start: the queued coroutines are the work that keeps each
// io_context's run() from returning at once. The division rounds up, so the shares add up to the
// total: 10 connections on 4 threads give 3, 3, 2 and 2.
void Spawn(const Options& o, Workers& workers) {
  const int threads = static_cast<int>(workers.size());
  for (auto& w : workers) {
    // This worker's connections: every `threads`-th, starting at its index.
    const int mine = (o.conns - w->index + threads - 1) / threads;
    if (o.mode == Mode::kChurn) {
      for (int i = 0; i < mine; ++i) {
        // Bases lie 10,000,000 apart and no two coroutines share one: with 4 threads, worker 1's
        // second coroutine (i = 1) gets 5 * 10,000,000.
        const uint64_t seq_base = static_cast<uint64_t>(w->index + i * threads) * 10000000ULL;
        asio::co_spawn(w->ioc, Churn(*w, seq_base), asio::detached);
      }
      continue;
    }
    const int launchers = std::min(mine, o.connect_parallel);
    for (int j = 0; j < launchers; ++j) {
      // Start and stride divide the worker's connections among its launchers without overlap. With
      // 4 threads and 2 launchers, worker 1 has starts 1 and 5 and stride 8: 1, 9, 17 and 5, 13,
      // 21, together every fourth number from 1.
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

// Posted rather than called, so that Release runs on the worker's own thread, among its
// coroutines, and needs no lock against them.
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
  // A thread sets its flag when run() returns, which happens by itself once its connections have
  // finished. Stopping the io_context forces that return; otherwise the join below could wait for
  // ever on a connection that hangs.
  if (!WaitUntil(all_ended, Clock::now() + Seconds(grace_s))) {
    for (auto& w : workers) w->ioc.stop();
  }
  for (auto& t : threads) t.join();
}

// Fills one field of each watch's report, matched by position: report.watches must already hold an
// entry for each of the options' watches, in the same order.
void SampleInto(const Options& o, Report& report, ProcSample WatchReport::*field) {
  std::vector<ProcSample> samples = SampleWatches(o);
  for (size_t i = 0; i < samples.size(); ++i) report.watches[i].*field = samples[i];
}

// Reads one process tree's RSS often: the peak, and the highest value in each step of a series.
class RssSampler {
 public:
  // The process list is fixed here, so processes started later are not followed. The report is
  // held by reference and must outlive the sampler.
  RssSampler(std::vector<pid_t> tree, Clock::time_point origin, BurstReport& out)
      : tree_(std::move(tree)), origin_(origin), out_(out) {}

  void Poll() {
    if (tree_.empty()) return;
    const uint64_t rss = RssKib(tree_);
    const double at = SecondsBetween(origin_, Clock::now());
    if (rss > out_.peak_rss_kib) {
      out_.peak_rss_kib = rss;
      out_.peak_at_s = at;
    }
    // Rounds the time down to a tenth of a second: 0.237 s falls in step 0.2. Later readings in
    // the same step only raise its value, and a step without a reading gets no point.
    const double step = std::floor(at * kStepsPerSecond) / kStepsPerSecond;
    if (out_.series.empty() || out_.series.back().first < step) {
      out_.series.emplace_back(step, rss);
    } else {
      out_.series.back().second = std::max(out_.series.back().second, rss);
    }
    // Overwritten by each reading, so what remains is the last one, taken at the end of the settle
    // time.
    out_.rss_after_kib = rss;
  }

  // Polls every `interval` until `done` holds or `deadline` passes; whether `done` held.
  template <class Pred>
  bool PollUntil(Pred done, Clock::time_point deadline, Clock::duration interval) {
    for (;;) {
      // Reading before testing gives at least one sample even when `done` holds from the start.
      // The sleep is cut at the deadline, so a last reading is taken there too.
      Poll();
      if (done()) return true;
      const Clock::time_point now = Clock::now();
      if (now >= deadline) return false;
      std::this_thread::sleep_until(std::min(deadline, now + interval));
    }
  }

 private:
  static constexpr double kStepsPerSecond = 10;  // points of the series
  std::vector<pid_t> tree_;
  Clock::time_point origin_;
  BurstReport& out_;
};

// Burst: every connection open, the memory of the first watched tree read, its peak reset; then
// all connections send at once, and the memory is followed until every answer is in and for the
// settle time after.
void RunBurst(const Options& o, Workers& workers, Report& report) {
  BurstReport& b = report.burst;
  const std::vector<pid_t> tree =
      o.watches.empty() ? std::vector<pid_t>{} : TreeOf(o.watches.front().pid);
  // The baseline and the peak reset come before the release, so that neither includes memory the
  // burst itself takes.
  b.rss_before_kib = RssKib(tree);
  b.hwm_reset = ResetPeak(tree);
  SampleInto(o, report, &WatchReport::start);
  const double cpu_start = SelfCpuSeconds();
  const Clock::time_point release = Clock::now();
  Window window{release, release + Seconds(o.duration_s)};
  ReleaseAll(workers, window);
  RssSampler sampler(tree, release, b);
  const auto interval = Seconds(o.sample_ms / 1000);
  sampler.PollUntil([&] { return Sum(workers, &Worker::finished) >= o.conns; }, window.end,
                    interval);
  const Clock::time_point answered = Clock::now();
  // When some answers never come, this is the time waited until the window's end, and the count
  // below says how many are lacking.
  b.s = SecondsBetween(release, answered);
  b.unanswered = o.conns - Sum(workers, &Worker::finished);
  report.loadgen_cpu_s = SelfCpuSeconds() - cpu_start;
  // The predicate never holds, so this samples for the whole settle time. The load generator's CPU
  // was read before it and leaves this phase out.
  sampler.PollUntil([] { return false; }, answered + Seconds(o.settle_s), interval);
  SampleInto(o, report, &WatchReport::end);
  if (!tree.empty()) b.hwm_kib = SampleTree(tree.front()).hwm_kib;
  report.held = Sum(workers, &Worker::alive);
  report.window_s = b.s;
}

// Paced: every connection open and answered once, held (pinged) until the go file appears or the
// hold's limit passes, then each sends at the rate for the duration; the answers still in flight
// at its end are waited for and checked too.
void RunPaced(const Options& o, Workers& workers, Report& report) {
  // The temporary stream is closed at the end of the statement, so the file is complete before the
  // hold begins.
  if (!o.ready_file.empty()) std::ofstream(o.ready_file) << "ready\n";
  const Clock::time_point hold_end = Clock::now() + Seconds(o.hold_s);
  if (o.go_file.empty()) {
    std::this_thread::sleep_until(hold_end);
  } else {
    // False when the hold's limit passed first; the run goes on all the same and the report tells
    // which it was.
    report.go_by_file = WaitUntil([&] { return access(o.go_file.c_str(), F_OK) == 0; }, hold_end);
  }
  report.held_at_go = Sum(workers, &Worker::alive);
  report.pinged_at_go = Sum(workers, &Worker::pinged_now);
  const Clock::time_point go = Clock::now();
  Window window{go, go + Seconds(o.duration_s)};
  ReleaseAll(workers, window);
  const double cpu_start = SelfCpuSeconds();
  SampleInto(o, report, &WatchReport::start);
  std::this_thread::sleep_until(window.end);
  report.loadgen_cpu_s = SelfCpuSeconds() - cpu_start;
  SampleInto(o, report, &WatchReport::end);
  // CPU and process samples were taken at the window's end, so this wait for late answers, at most
  // the time-out, is not charged to the window.
  WaitUntil([&] { return Sum(workers, &Worker::in_flight) <= 0; },
            window.end + Seconds(o.timeout_s));
  report.held = Sum(workers, &Worker::alive);
  report.window_s = o.duration_s;
}

// Throughput, churn and idle: one window, after the warm-up (idle: none), bounded by time and by
// the request budget.
void RunWindow(const Options& o, Workers& workers, Report& report) {
  const Clock::time_point now = Clock::now();
  Window window;
  // The release below happens at once while the window starts only after the warm-up, so the
  // workers know the window before it opens. Idle connections are never released.
  window.start = o.mode == Mode::kIdle ? now : now + Seconds(o.warmup_s);
  window.end = window.start + Seconds(o.duration_s);
  if (o.mode != Mode::kIdle) ReleaseAll(workers, window);
  if (o.mode == Mode::kIdle && !o.ready_file.empty()) std::ofstream(o.ready_file) << "ready\n";

  std::this_thread::sleep_until(window.start);
  const double cpu_start = SelfCpuSeconds();
  SampleInto(o, report, &WatchReport::start);

  auto all_budgets = [&] {
    for (const auto& w : workers) {
      if (!w->budget_reached.load()) return false;
    }
    // Without a request budget this is false, and the wait below lasts until the window's end.
    return o.max_requests > 0;
  };
  WaitUntil(all_budgets, window.end);
  Clock::time_point end = std::min(Clock::now(), window.end);
  report.loadgen_cpu_s = SelfCpuSeconds() - cpu_start;
  SampleInto(o, report, &WatchReport::end);
  report.held = Sum(workers, &Worker::alive);
  if (all_budgets()) {
    // The window ends when the last worker reached its budget, not when polling noticed it.
    // Starting from window.start keeps the length from going negative if the budgets were used up
    // during the warm-up.
    end = window.start;
    for (const auto& w : workers) end = std::max(end, w->budget_reached_at);
  }
  report.window_s = SecondsBetween(window.start, end);
}

}  // namespace

Result<Report> Run(const Options& o) {
  Result<asio::ip::tcp::endpoint> endpoint = Endpoint(o);
  if (!endpoint.ok()) return endpoint.error();
  Result<std::vector<asio::ip::address>> sources = Sources(o);
  if (!sources.ok()) return sources.error();
  const uint64_t fd_limit = RaiseFileLimit();
  // Keeps 64 descriptors for everything besides the connections: a limit of 1024 allows 960. Churn
  // is exempt.
  if (o.mode != Mode::kChurn && static_cast<uint64_t>(o.conns) + 64 > fd_limit) {
    return Error::New("open-file limit " + std::to_string(fd_limit) + " is too low for " +
                      std::to_string(o.conns) + " connections");
  }
  Report report;
  report.options = o;
  // The default never exceeds the number of connections, so no worker is left without one.
  report.threads = o.threads > 0 ? o.threads : std::min(UsableCores(), o.conns);
  const Wire wire(o.wire);
  Workers workers;
  for (int i = 0; i < report.threads; ++i) {
    workers.push_back(std::make_unique<Worker>(o, wire, i, *endpoint, *sources));
    if (o.max_requests > 0) {
      // The first workers take the remainder: 10 requests on 4 threads give 3, 3, 2 and 2.
      workers.back()->budget = o.max_requests / report.threads +
                               (static_cast<uint64_t>(i) < o.max_requests % report.threads);
    }
  }
  for (const Watch& watch : o.watches) report.watches.push_back(WatchReport{watch, {}, {}, {}});
  SampleInto(o, report, &WatchReport::before);

  Spawn(o, workers);
  // Sized once before the threads start, since they hold references to its elements and atomics
  // can't be moved.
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
    // With 1000 connections on 4 threads, 50 at once, a 10 s time-out and no retry time: 5 + 10 *
    // (1 + 250 / 50) = 65 s. If that runs out, the test still goes on, marked incomplete.
    const double budget =
        5 + o.timeout_s * (1 + per_thread / o.connect_parallel) + o.retry_refused_s;
    report.incomplete = !WaitUntil([&] { return Sum(workers, &Worker::attempts_done) >= o.conns; },
                                   open_start + Seconds(budget));
  }
  report.open_s = SecondsBetween(open_start, Clock::now());

  switch (o.mode) {
    case Mode::kBurst:
      RunBurst(o, workers, report);
      break;
    case Mode::kPaced:
      RunPaced(o, workers, report);
      break;
    case Mode::kThroughput:
    case Mode::kChurn:
    case Mode::kIdle:
      RunWindow(o, workers, report);
      break;
  }

  Finish(workers, threads, ended, o.timeout_s + 5);
  for (const auto& w : workers) {
    report.counters.Merge(w->counters);
    report.latency.Merge(w->latency);
  }
  return report;
}

}  // namespace morvalen::loadgen

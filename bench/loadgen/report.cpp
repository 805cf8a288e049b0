/*
 * Renders a finished Report as one JSON line or as a text table. FormatJson and FormatTable take
 * rates, the generator's own load and the per-process figures from the same helpers, and add the
 * keys or lines that belong to certain modes by testing the mode. Nothing here keeps state or
 * changes the Report, and divisions by a window or a count that may be zero are guarded.
 */
#include "bench/loadgen/report.h"

#include <cstdio>
#include <nlohmann/json.hpp>

namespace morvalen::loadgen {
namespace {

double Micros(uint64_t ns) { return static_cast<double>(ns) / 1000.0; }

uint64_t Measured(const Report& r) { return r.counters.ok + r.counters.errors + r.counters.wrong; }

// Answers of the measured phase: in paced mode without those to the requests made on opening.
uint64_t Phase(const Report& r) {
  // The subtraction is unsigned, so it relies on the first answers being counted in ok, errors or
  // wrong as well: 1000 answers with 16 first ones leave 984.
  return r.options.mode == Mode::kPaced ? Measured(r) - r.counters.first_answers : Measured(r);
}

double Rate(const Report& r) { return r.window_s > 0 ? Phase(r) / r.window_s : 0; }

// The arguments travel as double, so a format may hold floating-point conversions alone, at most
// six; %d or %s would be undefined behaviour. Surplus arguments are ignored. Output beyond 511
// characters is cut, so callers append labels and samples themselves.
std::string Format(const char* format, double a, double b = 0, double c = 0, double d = 0,
                   double e = 0, double f = 0) {
  char buf[512];
  std::snprintf(buf, sizeof buf, format, a, b, c, d, e, f);
  return buf;
}

// The load generator should never be what limits a run: say so when its threads were busy.
double LoadgenBusy(const Report& r) {
  // For example, 3 CPU seconds over a 6 s window on 2 threads give 3 / 12 = 0.25.
  return r.window_s > 0 && r.threads > 0 ? r.loadgen_cpu_s / (r.window_s * r.threads) : 0;
}

// The CPU fields are running totals, so the window's share is end minus start: 9 s of CPU in a 6 s
// window are 1.5 cores, or 100 us per request over 90000 requests. FormatTable reads some of these
// keys back by name.
nlohmann::json WatchJson(const WatchReport& w, const Report& r) {
  const double cpu = w.end.cpu_s - w.start.cpu_s;
  const uint64_t requests = Phase(r);
  nlohmann::json j = {
      {"name", w.watch.name},
      {"pid", w.watch.pid},
      {"alive", w.end.alive},
      {"processes", w.end.processes},
      {"cpu_s", cpu},
      {"cpu_cores", r.window_s > 0 ? cpu / r.window_s : 0},
      {"cpu_us_per_req", requests > 0 ? cpu * 1e6 / requests : 0},
      {"rss_kib_start", w.start.rss_kib},
      {"rss_kib_end", w.end.rss_kib},
      {"hwm_kib", w.end.hwm_kib},
  };
  if (r.options.mode == Mode::kIdle) {
    j["rss_kib_before"] = w.before.rss_kib;
    // Signed, because memory may shrink and an unsigned difference would wrap. Growing from 50000
    // to 60000 KiB with 1000 connections opened gives 10000 * 1024 / 1000 = 10240 bytes per
    // connection.
    const int64_t grown =
        static_cast<int64_t>(w.end.rss_kib) - static_cast<int64_t>(w.before.rss_kib);
    j["rss_bytes_per_conn"] = r.counters.opened > 0 ? grown * 1024.0 / r.counters.opened : 0;
  }
  return j;
}

nlohmann::json BurstJson(const Report& r) {
  const BurstReport& b = r.burst;
  // Starts as an explicit array so that a series without points prints as [] and not null; a point
  // becomes the pair [seconds, KiB].
  nlohmann::json series = nlohmann::json::array();
  for (const auto& [at, kib] : b.series) series.push_back({at, kib});
  return {
      {"request_bytes", r.counters.request_bytes},
      {"answer_bytes", r.counters.answer_bytes},
      {"s", b.s},
      {"unanswered", b.unanswered},
      {"rss_kib_before", b.rss_before_kib},
      {"peak_rss_kib", b.peak_rss_kib},
      {"peak_at_s", b.peak_at_s},
      {"hwm_kib", b.hwm_kib},
      {"hwm_reset", b.hwm_reset},
      {"rss_kib_after", b.rss_after_kib},
      {"settle_s", r.options.settle_s},
      {"series", series},
  };
}

}  // namespace

std::string FormatJson(const Report& r) {
  const Histogram& h = r.latency;
  // These keys are present in every mode. In paced mode "requests" includes the first answers
  // while "rate" does not: 1000 requests, 16 of them first answers, in a 6 s window give 984 / 6 =
  // 164.
  nlohmann::json j = {
      {"mode", ModeName(r.options.mode)},
      {"label", r.options.label},
      {"conns", r.options.conns},
      {"threads", r.threads},
      {"params", r.options.wire.params},
      {"params_size", r.options.wire.params_size},
      {"result_size", r.options.wire.result_size},
      {"open_s", r.open_s},
      {"window_s", r.window_s},
      {"requests", Measured(r)},
      {"ok", r.counters.ok},
      {"errors", r.counters.errors},
      {"wrong", r.counters.wrong},
      {"unmeasured", r.counters.unmeasured},
      {"conn_failures", r.counters.conn_failures},
      {"dropped", r.counters.dropped},
      {"opened", r.counters.opened},
      {"refused", r.counters.refused},
      {"retry_after_s", r.counters.retry_after_s},
      {"rate", Rate(r)},
      {"lat_us",
       {{"p50", Micros(h.Percentile(0.5))},
        {"p90", Micros(h.Percentile(0.9))},
        {"p99", Micros(h.Percentile(0.99))},
        {"p999", Micros(h.Percentile(0.999))},
        {"max", Micros(h.Max())},
        {"mean", h.Mean() / 1000.0},
        {"count", h.Count()}}},
      {"loadgen_cpu_s", r.loadgen_cpu_s},
      {"loadgen_busy", LoadgenBusy(r)},
      {"incomplete", r.incomplete},
  };
  if (r.options.mode == Mode::kIdle || r.options.mode == Mode::kPaced) {
    j["held"] = r.held;
    j["pings"] = r.counters.pings;
    j["pinged_conns"] = r.counters.pinged;
    j["first_answers"] = r.counters.first_answers;
  }
  if (r.options.mode == Mode::kPaced) {
    j["rate_per_conn"] = r.options.rate;
    j["held_at_go"] = r.held_at_go;
    j["pinged_at_go"] = r.pinged_at_go;
    j["go_by_file"] = r.go_by_file;
    j["late"] = r.counters.late;
  }
  if (r.options.mode == Mode::kBurst) j["burst"] = BurstJson(r);
  if (r.options.buckets) {
    nlohmann::json buckets = nlohmann::json::array();
    // Edges stay in whole nanoseconds, unlike lat_us, so another process can add the counts to its
    // own buckets without rounding.
    h.ForEachBucket([&](uint64_t edge, uint64_t count) { buckets.push_back({edge, count}); });
    j["lat_buckets_ns"] = buckets;
  }
  nlohmann::json watches = nlohmann::json::array();
  for (const WatchReport& w : r.watches) watches.push_back(WatchJson(w, r));
  j["watch"] = watches;
  // An object from the start, so "samples" prints as {} when there is nothing to show.
  nlohmann::json samples = nlohmann::json::object();
  if (!r.counters.first_error.empty()) samples["error"] = r.counters.first_error;
  if (!r.counters.first_wrong.empty()) samples["wrong"] = r.counters.first_wrong;
  if (!r.counters.first_failure.empty()) samples["failure"] = r.counters.first_failure;
  j["samples"] = samples;
  // Samples hold answers as received; replace what is not UTF-8 rather than fail.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::string FormatTable(const Report& r) {
  const Histogram& h = r.latency;
  const Counters& c = r.counters;
  std::string out;
  out += std::string(ModeName(r.options.mode)) + "  " + r.options.label + "\n";
  out += Format(
      "  connections %.0f   threads %.0f   params %.0f x %.0f B   window %.2f s   "
      "opened in %.2f s\n",
      r.options.conns, r.threads, r.options.wire.params,
      static_cast<double>(r.options.wire.params_size), r.window_s, r.open_s);
  out += Format(
      "  answers %.0f: ok %.0f  errors %.0f  wrong %.0f   connect failures %.0f  "
      "dropped %.0f\n",
      static_cast<double>(Measured(r)), static_cast<double>(c.ok), static_cast<double>(c.errors),
      static_cast<double>(c.wrong), static_cast<double>(c.conn_failures),
      static_cast<double>(c.dropped));
  // The test also keeps the average from dividing by zero. retry_after_s is a sum: 6 s over 3
  // refusals print as 2.0.
  if (c.refused > 0) {
    out += Format("  handshakes refused and tried again %.0f (Retry-After %.1f s on average)\n",
                  static_cast<double>(c.refused), c.retry_after_s / static_cast<double>(c.refused));
  }
  const char* unit = r.options.mode == Mode::kChurn ? "connections/s" : "requests/s";
  if (r.options.mode != Mode::kIdle && r.options.mode != Mode::kBurst) {
    out += Format("  %.0f ", Rate(r)) + unit + "\n";
  }
  out += Format("  latency us: p50 %.1f  p90 %.1f  p99 %.1f  p99.9 %.1f  max %.1f  (mean %.1f)\n",
                Micros(h.Percentile(0.5)), Micros(h.Percentile(0.9)), Micros(h.Percentile(0.99)),
                Micros(h.Percentile(0.999)), Micros(h.Max()), h.Mean() / 1000.0);
  if (r.options.mode == Mode::kIdle || r.options.mode == Mode::kPaced) {
    out += Format("  held %.0f of %.0f   pings %.0f on %.0f connections\n", r.held,
                  static_cast<double>(c.opened), static_cast<double>(c.pings),
                  static_cast<double>(c.pinged));
  }
  if (r.options.mode == Mode::kPaced) {
    out += Format("  at the start of the paced phase: %.0f held, %.0f pinged; %.0f late sends\n",
                  r.held_at_go, r.pinged_at_go, static_cast<double>(c.late));
  }
  if (r.options.mode == Mode::kBurst) {
    const BurstReport& b = r.burst;
    out += Format("  burst: %.0f request bytes, answered in %.2f s, %.0f unanswered\n",
                  static_cast<double>(c.request_bytes), b.s, b.unanswered);
    // VmHWM covers just the time since the release where the peak could be reset; the table does
    // not say whether it was, the JSON has hwm_reset for that.
    out += Format("  RSS KiB: before %.0f, peak %.0f at %.2f s (VmHWM %.0f), after %.0f s %.0f\n",
                  static_cast<double>(b.rss_before_kib), static_cast<double>(b.peak_rss_kib),
                  b.peak_at_s, static_cast<double>(b.hwm_kib), r.options.settle_s,
                  static_cast<double>(b.rss_after_kib));
  }
  out += Format("  load generator CPU %.2f cores (%.0f %% of its threads)\n",
                r.window_s > 0 ? r.loadgen_cpu_s / r.window_s : 0, 100 * LoadgenBusy(r));
  // With 4 threads and a 6 s window there are 24 thread-seconds, so the warning appears above 20.4
  // CPU seconds.
  if (LoadgenBusy(r) > 0.85)
    out += "  WARNING: the load generator was busy; add threads or cores\n";
  for (const WatchReport& w : r.watches) {
    // Goes through WatchJson so that the table and the JSON show the same figures.
    const nlohmann::json j = WatchJson(w, r);
    out += "  " + w.watch.name +
           Format(": CPU %.2f cores, %.1f us/request, RSS %.0f KiB (peak %.0f KiB)",
                  j["cpu_cores"].get<double>(), j["cpu_us_per_req"].get<double>(),
                  static_cast<double>(w.end.rss_kib), static_cast<double>(w.end.hwm_kib));
    // Has to match the mode test in WatchJson: the key exists in idle mode alone, and operator[]
    // on a const json with an absent key is undefined behaviour.
    if (r.options.mode == Mode::kIdle) {
      out += Format(", %.0f bytes per connection", j["rss_bytes_per_conn"].get<double>());
    }
    out += "\n";
  }
  // Appended directly and not through Format, so a percent sign is plain text and a long answer is
  // not cut. Unlike in the JSON, bytes that are not UTF-8 are passed on unchanged.
  if (!c.first_error.empty()) out += "  first error: " + c.first_error + "\n";
  if (!c.first_wrong.empty()) out += "  first wrong answer: " + c.first_wrong + "\n";
  if (!c.first_failure.empty()) out += "  first failure: " + c.first_failure + "\n";
  return out;
}

}  // namespace morvalen::loadgen

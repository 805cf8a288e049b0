/*
 * Registers the gateway's metric families once, then turns events on the request path into
 * additions to a shard's cells and scrapes into text. The constructor stores in each ref the place
 * of its cells, and a MetricsShard reads these refs through its Metrics pointer, so a Metrics must
 * outlive its shards. Figures that other components own are pulled through the source callbacks
 * during Render, on the rendering thread. The sources are plain std::function members without a
 * lock, so they must be set before another thread can render.
 */
#include "admin/metrics.h"

#include <utility>
#include <vector>

#include "admin/process_stats.h"

namespace morvalen::admin {
namespace {

// Indexed by the enum's value, so the order must match RequestOutcome: swapped entries still
// compile and mislabel the series. A missing entry would leave an empty name at the end.
constexpr std::array<std::string_view, kRequestOutcomes> kOutcomeNames = {"result", "backend_error",
                                                                          "no_client", "no_answer"};
constexpr std::array<std::string_view, kHandshakeRejections> kRejectionNames = {
    "method",
    "connection",
    "upgrade",
    "version",
    "origin",
    "key",
    "extensions",
    "early_data",
    "overloaded",
    "too_many_connections",
    "too_many_handshakes",
    "unauthorized",
    "forbidden",
    "authorization_unavailable"};
// The position also selects the element of BackendConnectionCounts that is exposed under the name,
// so "ready" at 2 labels counts[2].
constexpr std::array<std::string_view, kBackendConnectionStates> kStateNames = {
    "idle", "connecting", "ready", "transient_failure", "shutdown"};
constexpr std::string_view kLogDropped = "morvalen_log_dropped_total";

// The series of morvalen_backend_errors_total: every code but OK.
std::vector<std::string> errorCodeNames() {
  // Dropping OK shifts the series down by one against the codes: code 14 is series 13. errorSeries
  // applies the same shift.
  return {status_codes::kNames.begin() + 1, status_codes::kNames.end()};
}

template <size_t N>
std::vector<std::string> names(const std::array<std::string_view, N>& of) {
  return {of.begin(), of.end()};
}

std::vector<std::chrono::nanoseconds> durationBounds() {
  std::vector<std::chrono::nanoseconds> bounds;
  for (double seconds : kDurationBuckets) {
    // Rounded, not truncated: a decimal such as 0.00025 has no exact double, and truncation could
    // put a bound 1 ns low, moving an observation of exactly 250000 ns into the next bucket.
    bounds.push_back(
        std::chrono::round<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds)));
  }
  return bounds;
}

size_t codeIndex(int32_t code) {
  // Folding unlisted codes into kUnknown keeps the index inside the name table whatever number a
  // backend sends.
  return static_cast<size_t>(status_codes::Known(code) ? code : status_codes::kUnknown);
}

// Not for code 0, whose index would wrap around to a huge value; both callers handle 0 first.
size_t errorSeries(int32_t code) { return codeIndex(code) - 1; }

// Steady-clock time, comparable only with other readings of that clock. LastBackendSuccess
// converts it back.
uint64_t sinceEpoch(MetricsShard::Clock::time_point at) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count());
}

}  // namespace

std::string_view RequestOutcomeName(RequestOutcome outcome) {
  return kOutcomeNames[static_cast<size_t>(outcome)];
}

std::string_view HandshakeRejectionName(HandshakeRejection reason) {
  return kRejectionNames[static_cast<size_t>(reason)];
}

std::string_view BackendConnectionStateName(BackendConnectionState state) {
  return kStateNames[static_cast<size_t>(state)];
}

std::string_view StatusCodeName(int32_t code) { return status_codes::kNames[codeIndex(code)]; }

// Needs a shard obtained from Metrics::shard: a default-constructed one has a null metrics_, which
// valid() reports.
void MetricsShard::ConnectionOpened() const {
  shard_.Add(metrics_->connections_total_);
  shard_.Move(metrics_->connections_, 0, 1);
}

// May run on another shard than the opening did. That shard's unsigned cell then wraps below zero,
// yet the sum stays right: 1 on one shard and -1 on another add up to 0.
void MetricsShard::ConnectionClosed() const { shard_.Move(metrics_->connections_, 0, -1); }

void MetricsShard::HandshakeRejected(HandshakeRejection reason) const {
  shard_.Add(metrics_->handshake_rejections_, static_cast<size_t>(reason));
}

void MetricsShard::RequestFinished(RequestOutcome outcome, Clock::time_point read,
                                   Clock::time_point answered) const {
  shard_.Add(metrics_->requests_, static_cast<size_t>(outcome));
  // Timed for every outcome, kNoAnswer included, so slow requests that end without an answer show
  // up too.
  shard_.Observe(metrics_->request_duration_, answered - read);
}

void MetricsShard::BackendCallFinished(int32_t code, Clock::time_point started,
                                       Clock::time_point ended) const {
  // Successes have no counter of their own: they are this histogram's count less the errors.
  shard_.Observe(metrics_->backend_call_duration_, ended - started);
  if (code == 0) {
    // Overwrites only this shard's mark; Latest picks the largest over the shards.
    shard_.Mark(metrics_->last_backend_success_, sinceEpoch(ended));
  } else {
    shard_.Add(metrics_->backend_errors_, errorSeries(code));
  }
}

// The order of the Add calls is the order of the exposition. The callbacks capture `this` and look
// their source up at each scrape, so a source can be set after construction.
Metrics::Metrics(unsigned shards) {
  connections_ = registry_.AddGauge("morvalen_connections", "WebSocket clients connected now.");
  connections_total_ =
      registry_.AddCounter("morvalen_connections_total", "WebSocket clients accepted.");
  requests_ = registry_.AddCounter("morvalen_requests_total",
                                   "Requests read from WebSocket clients, by how they ended.",
                                   "outcome", names(kOutcomeNames));
  backend_errors_ = registry_.AddCounter("morvalen_backend_errors_total",
                                         "Backend calls that failed, by gRPC status code.", "code",
                                         errorCodeNames());
  request_duration_ = registry_.AddHistogram(
      "morvalen_request_duration_seconds",
      "Time from a request read to its answer written, in seconds.", durationBounds());
  backend_call_duration_ = registry_.AddHistogram(
      "morvalen_backend_call_duration_seconds",
      "Time of a backend call, failed or not, in seconds.", durationBounds());
  handshake_rejections_ =
      registry_.AddCounter("morvalen_handshake_rejections_total",
                           "WebSocket opening handshakes refused, by the check that refused them.",
                           "reason", names(kRejectionNames));
  registry_.AddGaugeFunc("morvalen_backend_connections", "Backend connections now, by state.",
                         "state", names(kStateNames), [this](std::span<double> values) {
                           // Returning without writing gives the documented 0 for every state,
                           // which relies on `values` arriving zeroed.
                           if (!backend_connections_) return;
                           // Called once per scrape, so all the states come from one snapshot.
                           const BackendConnectionCounts counts = backend_connections_();
                           for (size_t i = 0; i < counts.size(); ++i) {
                             values[i] = static_cast<double>(counts[i]);
                           }
                         });
  // A collector, since AddGaugeFunc would expose this running total as a gauge.
  registry_.AddCollector([this](TextWriter& out) {
    out.Family(kLogDropped, "Log entries dropped because standard error did not take them.",
               "counter");
    out.Sample(kLogDropped, {}, log_dropped_ ? log_dropped_() : uint64_t{0});
  });
  addAdmissionGauge("morvalen_inflight_bytes", "Request bytes held under the in-flight budget now.",
                    &AdmissionGauges::inflight_bytes);
  addAdmissionGauge("morvalen_reads_waiting",
                    "Connections whose next read waits for the in-flight budget or their "
                    "request rate.",
                    &AdmissionGauges::reads_waiting);
  addAdmissionGauge("morvalen_backend_calls_waiting",
                    "Backend calls waiting for their turn under the concurrent call limit.",
                    &AdmissionGauges::backend_calls_waiting);
  registry_.AddCollector(WriteProcessStats);
  last_backend_success_ = registry_.AddMark();
  // Must stay last: it lays out the shards for the cells reserved above, the mark's included.
  registry_.Start(shards);
}

void Metrics::addAdmissionGauge(std::string name, std::string help,
                                double AdmissionGauges::*field) {
  registry_.AddGaugeFunc(std::move(name), std::move(help), {}, {},
                         [this, field](std::span<double> values) {
                           // Each of the three gauges calls the source itself, so one scrape may
                           // show them at slightly different moments.
                           if (admission_) values[0] = admission_().*field;
                         });
}

void Metrics::SetAdmissionSource(std::function<AdmissionGauges()> source) {
  admission_ = std::move(source);
}

void Metrics::SetBackendConnectionsSource(std::function<BackendConnectionCounts()> source) {
  backend_connections_ = std::move(source);
}

void Metrics::SetLogDroppedSource(std::function<uint64_t()> source) {
  log_dropped_ = std::move(source);
}

std::optional<Metrics::Clock::time_point> Metrics::LastBackendSuccess() const {
  const uint64_t nanos = registry_.Latest(last_backend_success_);
  // 0 stands for "no success yet", as no shard has stored a mark.
  if (nanos == 0) return std::nullopt;
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
      std::chrono::nanoseconds(static_cast<int64_t>(nanos))));
}

uint64_t Metrics::Requests(RequestOutcome outcome) const {
  return registry_.Sum(requests_, static_cast<size_t>(outcome));
}

uint64_t Metrics::BackendErrors(int32_t code) const {
  // OK has no series here. An unlisted code, by contrast, returns the total shared by everything
  // counted as kUnknown.
  if (code == 0) return 0;
  return registry_.Sum(backend_errors_, errorSeries(code));
}

int64_t Metrics::Connections() const { return registry_.Sum(connections_); }

std::string Metrics::Render() const { return registry_.Render(); }

}  // namespace morvalen::admin

// The gateway's metrics: what the I/O threads record on the request path and what /metrics
// exposes. Start-up creates one Metrics with a shard per I/O thread and hands shard i to I/O
// thread i; the recording calls are a few relaxed atomic additions on that thread's own lines.
//
//   Metrics metrics(io_threads);
//   MetricsShard shard = metrics.shard(i);     // kept by I/O thread i
//   shard.ConnectionOpened();
//   auto started = Metrics::Clock::now();
//   ...
//   shard.BackendCallFinished(status_code, call_started, Metrics::Clock::now());
//   shard.RequestFinished(RequestOutcome::kResult, started, Metrics::Clock::now());
//   std::string text = metrics.Render();      // on the admin thread
//
// Thread-safety: the setters belong to start-up. A MetricsShard may be used from any thread,
// but each I/O thread should use its own so that no line is written by two threads. Render and
// the read accessors may run on any thread at any time.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "admin/registry.h"
#include "commons/status_codes.h"

namespace morvalen::admin {

// How a request read from a WebSocket client ended.
enum class RequestOutcome : uint8_t {
  kResult,        // answered with the backend's result
  kBackendError,  // answered with the error record of a failed backend call
  kNoClient,      // answered with the error record for "no backend client could be had"
  kNoAnswer,      // no answer was written: the method had no ".", or the answer could not be sent
};
inline constexpr size_t kRequestOutcomes = 4;
std::string_view RequestOutcomeName(RequestOutcome outcome);

// Which check refused a WebSocket opening handshake on the main listener.
enum class HandshakeRejection : uint8_t {
  kMethod,      // not GET
  kConnection,  // no "upgrade" token in Connection
  kUpgrade,     // no "websocket" token in Upgrade
  kVersion,     // Sec-WebSocket-Version is not 13
  kOrigin,      // the origin check refused the Origin
  kKey,         // Sec-WebSocket-Key missing or blank
  kExtensions,  // the application set Sec-WebSocket-Extensions
  kEarlyData,   // the client sent data before the handshake was answered
  // Overload protection, after the checks above.
  kOverloaded,          // the memory guard
  kTooManyConnections,  // the connection cap
  kTooManyHandshakes,   // the handshake rate
  // Identity: no valid token (401), the authorizer's denial (403), no authorizer answer (503).
  kUnauthorized,
  kForbidden,
  kAuthorizationUnavailable,
};
inline constexpr size_t kHandshakeRejections = 14;
std::string_view HandshakeRejectionName(HandshakeRejection reason);

// The states of a backend connection, numbered as gRPC numbers them.
enum class BackendConnectionState : uint8_t {
  kIdle,
  kConnecting,
  kReady,
  kTransientFailure,
  kShutdown,
};
inline constexpr size_t kBackendConnectionStates = 5;
std::string_view BackendConnectionStateName(BackendConnectionState state);
// Backend connections now, by state.
using BackendConnectionCounts = std::array<int64_t, kBackendConnectionStates>;

// The gRPC status codes 0 to 16 have fixed names; a code outside them counts as "Unknown".
inline constexpr size_t kStatusCodes = status_codes::kCount;
std::string_view StatusCodeName(int32_t code);

// The bounds of the duration histograms, in seconds: 100 µs to 10 s, about three per decade.
inline constexpr std::array<double, 16> kDurationBuckets = {
    0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025,
    0.05,   0.1,     0.25,   0.5,   1,      2.5,   5,    10};

// What overload protection holds and holds back now (gauges read when scraped).
struct AdmissionGauges {
  double inflight_bytes = 0;         // request bytes held under the in-flight budget
  double reads_waiting = 0;          // reads held back by the budget or the request rate
  double backend_calls_waiting = 0;  // calls waiting for their turn under the call limit
};

class Metrics;

// One I/O thread's view of the metrics. A small value: copy it into the thread's own state.
class MetricsShard {
 public:
  using Clock = std::chrono::steady_clock;

  MetricsShard() = default;

  // A WebSocket client was accepted / has gone (its disconnect, on whatever thread it runs).
  void ConnectionOpened() const;
  void ConnectionClosed() const;
  void HandshakeRejected(HandshakeRejection reason) const;
  // A request, from when it was read to when its answer was written (or found unwritable).
  void RequestFinished(RequestOutcome outcome, Clock::time_point read,
                       Clock::time_point answered) const;
  // A backend call and its status code (0 for success).
  void BackendCallFinished(int32_t code, Clock::time_point started, Clock::time_point ended) const;

  bool valid() const { return metrics_ != nullptr; }

 private:
  friend class Metrics;
  MetricsShard(const Metrics* metrics, Shard shard) : metrics_(metrics), shard_(shard) {}
  const Metrics* metrics_ = nullptr;
  Shard shard_;
};

class Metrics {
 public:
  using Clock = MetricsShard::Clock;

  // `shards`: one per I/O thread, and one more for each other thread that records, if any.
  explicit Metrics(unsigned shards);
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  unsigned shards() const { return registry_.shards(); }
  MetricsShard shard(unsigned index) const { return MetricsShard(this, registry_.shard(index)); }

  // Where morvalen_backend_connections comes from when scraped (on the scraping thread, so it
  // must be safe to call from any thread). Without one, every state reads 0.
  void SetBackendConnectionsSource(std::function<BackendConnectionCounts()> source);
  // Where morvalen_log_dropped_total comes from when scraped (the logger's count of the entries
  // it dropped; called on the scraping thread). Without one it reads 0.
  void SetLogDroppedSource(std::function<uint64_t()> source);
  // Where the overload gauges come from, likewise; without one they read 0.
  void SetAdmissionSource(std::function<AdmissionGauges()> source);

  // When the latest successful backend call ended, on any shard.
  std::optional<Clock::time_point> LastBackendSuccess() const;
  // Sums over the shards, for readiness and tests.
  uint64_t Requests(RequestOutcome outcome) const;
  uint64_t BackendErrors(int32_t code) const;
  int64_t Connections() const;

  // The exposition text: the gateway's families, then the process figures.
  std::string Render() const;

 private:
  friend class MetricsShard;
  void addAdmissionGauge(std::string name, std::string help, double AdmissionGauges::*field);

  Registry registry_;
  CounterRef connections_total_;
  GaugeRef connections_;
  CounterRef requests_;
  CounterRef backend_errors_;
  CounterRef handshake_rejections_;
  HistogramRef request_duration_;
  HistogramRef backend_call_duration_;
  MarkRef last_backend_success_;
  std::function<BackendConnectionCounts()> backend_connections_;
  std::function<uint64_t()> log_dropped_;
  std::function<AdmissionGauges()> admission_;
};

}  // namespace morvalen::admin

// What overload protection costs one request when nothing is overloaded: the read gate's decision
// and release (a request-rate token, in-flight bytes), the backend call limit's take and give, and
// the upgrade's admission, alone and with every thread deciding at once on the shared budgets.
//
//   BUILD/bench/admission_bench --benchmark_repetitions=3
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <memory>
#include <vector>

#include "admission/admission.h"

namespace morvalen::admission {
namespace {

// Every setting on, none of them binding: the budgets as large as they may be.
Settings AllOn() {
  return Settings{.maxConnections = 4000000000u,
                  .maxHandshakeRate = 4000000000u,
                  .maxInflightBytes = int64_t{1} << 40,
                  .maxRequestsPerSecond = 65535,
                  .maxConcurrentCalls = 4000000000u,
                  .maxMemoryMiB = 0};  // the guard's thread is not what a request pays for
}

Admission& shared() {
  static auto* admission = new Admission(AllOn());
  return *admission;
}

// One request as the read path and the call site see it: the gate before its payload is read,
// the call limit around its backend call, the gate's release once it is answered. The requests go
// round many connections, as on an I/O thread, so that no connection's rate runs out of tokens
// (a connection may have 65,535 a second; the loop asks for far more).
void BM_RequestAllOn(benchmark::State& state) {
  constexpr size_t kConnections = 1024;
  boost::asio::io_context io;
  std::vector<std::shared_ptr<MessageGate>> gates;
  for (size_t i = 0; i < kConnections; ++i) {
    gates.push_back(shared().NewMessageGate(io.get_executor()));
  }
  FairBudget* calls = shared().Calls();
  size_t next = 0;
  int64_t heldBack = 0;
  for (auto _ : state) {
    MessageGate& gate = *gates[next];
    next = (next + 1) % kConnections;
    heldBack += gate.TryEnter(512) ? 0 : 1;
    benchmark::DoNotOptimize(calls->TryTake(1));
    calls->Give(1);
    gate.Leave();
  }
  // Must stay 0, or the figure is of requests held back rather than of requests let through.
  state.counters["held_back"] = static_cast<double>(heldBack);
}
BENCHMARK(BM_RequestAllOn)->ThreadRange(1, 8)->UseRealTime();

// The request path with every setting off: no gate is made and no limit exists, so nothing runs.
void BM_RequestAllOff(benchmark::State& state) {
  static Admission off{Settings{}};
  boost::asio::io_context io;
  for (auto _ : state) {
    benchmark::DoNotOptimize(off.NewMessageGate(io.get_executor()) == nullptr);
    benchmark::DoNotOptimize(off.Calls());
  }
}
BENCHMARK(BM_RequestAllOff);

// One upgrade's admission: the cap's slot taken and given back, a handshake token.
void BM_UpgradeAllOn(benchmark::State& state) {
  for (auto _ : state) {
    ConnectionSlot slot;
    benchmark::DoNotOptimize(shared().Upgrade(slot));
  }
}
BENCHMARK(BM_UpgradeAllOn)->ThreadRange(1, 8)->UseRealTime();

}  // namespace
}  // namespace morvalen::admission

// The JSON codec runs once per request and once per response on the I/O threads: decode and
// encode must stay far below the cost of the network round trip around them.
#include <benchmark/benchmark.h>

#include <string>

#include "server/protocol.h"

namespace morvalen::server {
namespace {

const std::string kSmallRequest =
    R"({"protocol":"p","method":"svc.echo","params":["a","b"],"id":1})";

std::string largeParamRequest() {
  return R"({"protocol":"p","method":"svc.echo","params":[")" + std::string(16 * 1024, 'x') +
         R"("],"id":1})";
}

// The Request is built inside the loop, so each pass also pays for making and destroying it and
// nothing is left over from the pass before. DoNotOptimize keeps the results from being dropped as
// unused.
void decode(benchmark::State& state, const std::string& message) {
  for (auto _ : state) {
    Request request;
    Error err = DecodeRequest(message, &request);
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(request);
  }
  // Throughput counts input bytes: 1,000 passes over a 64-byte message report 64,000 bytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * message.size()));
}

// The output string lives across passes, so a later pass can write into storage an earlier one
// got. It must also outlive the loop, because its last size stands for every pass when the bytes
// are counted.
void encode(benchmark::State& state, const Response& response) {
  std::string out;
  for (auto _ : state) {
    out.clear();
    Error err = EncodeResponse(response, &out);
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}

void BM_DecodeSmallRequest(benchmark::State& state) { decode(state, kSmallRequest); }
BENCHMARK(BM_DecodeSmallRequest);

// The 16 KiB message is built as the argument, before the timed loop starts, so making it is not
// measured.
void BM_DecodeLargeParamRequest(benchmark::State& state) { decode(state, largeParamRequest()); }
BENCHMARK(BM_DecodeLargeParamRequest);

void BM_EncodeResult(benchmark::State& state) {
  encode(state, Response{"p", "svc.echo(a,b)", std::nullopt, "1"});
}
BENCHMARK(BM_EncodeResult);

void BM_EncodeLargeResult(benchmark::State& state) {
  encode(state, Response{"p", std::string(16 * 1024, 'x'), std::nullopt, "1"});
}
BENCHMARK(BM_EncodeLargeResult);

void BM_EncodeServerError(benchmark::State& state) {
  // The description goes into the response twice, inside the message and as the status's own text.
  // Code 14 is gRPC's Unavailable.
  const std::string description = "grpc: the connection is unavailable";
  const RpcError error{ErrorCodeServerError, "rpc error: code = Unavailable desc = " + description,
                       RpcStatus{14, description, {}}};
  encode(state, Response{"p", std::nullopt, error, "1"});
}
BENCHMARK(BM_EncodeServerError);

}  // namespace
}  // namespace morvalen::server

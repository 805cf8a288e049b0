#include "bench/loadgen/wire.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace morvalen::loadgen {
namespace {

// What the example backend answers: target.method(params joined by ","), padded with 'x'.
std::string BackendResult(const nlohmann::json& request, size_t result_size) {
  std::string result = request["method"].get<std::string>() + "(";
  for (size_t i = 0; i < request["params"].size(); ++i) {
    if (i > 0) result += ",";
    result += request["params"][i].get<std::string>();
  }
  result += ")";
  if (result.size() < result_size) result.append(result_size - result.size(), 'x');
  return result;
}

TEST(WireTest, SmallRequestAndAnswerByteForByte) {
  Wire wire(WireOptions{"p", "bench.echo", 2, 16, 0});
  std::string request, expected;
  wire.BuildRequest(42, request);
  wire.BuildExpected(42, expected);
  EXPECT_EQ(request,
            R"j({"protocol":"p","method":"bench.echo","params":["000000000042","abcd"],"id":42})j");
  EXPECT_EQ(expected, R"j({"protocol":"p","result":"bench.echo(000000000042,abcd)","id":42})j");
}

TEST(WireTest, ExpectedAnswerIsWhatTheBackendComputes) {
  struct Case {
    int params;
    size_t params_size;
    size_t result_size;
    uint64_t seq;
  };
  const Case cases[] = {
      {1, 12, 0, 1},
      {1, 40, 0, 7},
      {2, 32, 0, 123456789},
      {3, 100, 0, 99},
      {5, 16384, 0, 10000001},
      {2, 32, 200, 5},
      {2, 32, 10, 5},  // a result already longer than the
                       // padding target stays as it is
      {4, 13, 0, 0},   // fewer filler bytes than parameters: some parameters are empty
  };
  for (const Case& c : cases) {
    Wire wire(WireOptions{"proto-1", "bench.echo", c.params, c.params_size, c.result_size});
    std::string request, expected;
    wire.BuildRequest(c.seq, request);
    wire.BuildExpected(c.seq, expected);
    const nlohmann::json req = nlohmann::json::parse(request);
    ASSERT_EQ(req["params"].size(), static_cast<size_t>(c.params));
    size_t total = 0;
    for (const auto& p : req["params"]) total += p.get<std::string>().size();
    EXPECT_EQ(total, c.params_size) << c.params << " " << c.params_size;
    EXPECT_EQ(req["id"].get<uint64_t>(), c.seq);
    const nlohmann::json answer = nlohmann::json::parse(expected);
    EXPECT_EQ(answer["result"], BackendResult(req, c.result_size));
    EXPECT_EQ(answer["protocol"], "proto-1");
    EXPECT_EQ(answer["id"], req["id"]);
    // Compact, keys in the gateway's order.
    EXPECT_EQ(expected, std::string(R"j({"protocol":"proto-1","result":")j") +
                            answer["result"].get<std::string>() + R"j(","id":)j" +
                            std::to_string(c.seq) + "}");
  }
}

TEST(WireTest, CheckTellsRightErrorAndWrongApart) {
  Wire wire(WireOptions{"p", "bench.echo", 2, 16, 0});
  const std::string ok = R"j({"protocol":"p","result":"bench.echo(000000000007,abcd)","id":7})j";
  struct Case {
    std::string answer;
    Verdict verdict;
  };
  const Case cases[] = {
      {ok, Verdict::kOk},
      {R"j({"protocol":"p","error":{"code":-32000,"message":"rpc error: code = Unavailable desc = x"},"id":7})j",
       Verdict::kError},
      {R"j({"protocol":"p","error":{"code":-32603,"message":"pool"},"id":8})j", Verdict::kWrong},
      {R"j({"protocol":"p","result":"bench.echo(000000000007,abcd)","id":8})j", Verdict::kWrong},
      {R"j({"protocol":"p","result":"bench.echo(000000000008,abcd)","id":7})j", Verdict::kWrong},
      {R"j({"protocol":"p","result":"bench.echo(000000000007,abcd)","id":7} )j", Verdict::kWrong},
      {R"j({"protocol":"q","result":"bench.echo(000000000007,abcd)","id":7})j", Verdict::kWrong},
      {R"j({"result":"bench.echo(000000000007,abcd)","protocol":"p","id":7})j", Verdict::kWrong},
      {"", Verdict::kWrong},
      {ok.substr(0, ok.size() - 1), Verdict::kWrong},
  };
  std::string scratch;
  for (const Case& c : cases) EXPECT_EQ(wire.Check(7, c.answer, scratch), c.verdict) << c.answer;
}

TEST(WireTest, SequenceNumberKeepsItsWidthAndTheIdKeepsEveryDigit) {
  Wire wire(WireOptions{"p", "a.b", 1, 12, 0});
  std::string request;
  wire.BuildRequest(1234567890123456ULL, request);
  EXPECT_EQ(request,
            R"j({"protocol":"p","method":"a.b","params":["567890123456"],"id":1234567890123456})j");
}

}  // namespace
}  // namespace morvalen::loadgen

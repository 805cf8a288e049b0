/*
 * Pins the load generator's messages down to the byte and checks how answers are judged. Expected
 * answers are held against literal strings and against BackendResult, which recomputes the result
 * from the parsed request instead of relying on the Wire's own assembly. Judging goes through
 * Wire::Check and through AnswerCheck fed in pieces, and both must reach the same verdict. Other
 * tests cover echo mode, the sharing of the middle piece, very large messages and long sequence
 * numbers.
 */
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
  // The padding goes after the closing parenthesis. The guard keeps the unsigned subtraction from
  // wrapping around when the result is already long enough.
  if (result.size() < result_size) result.append(result_size - result.size(), 'x');
  return result;
}

// Of the 16 parameter bytes the sequence number takes 12, which leaves the 4 filler bytes abcd for
// the second parameter. The id is written without padding.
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
  // The filler is params_size less 12 digits, spread over the parameters after the first: 100
  // bytes in 3 parameters give 44 and 44, while 13 bytes in 4 parameters give 1, 0 and 0. With 32
  // bytes in 2 parameters the plain result is 45 bytes long, so a target of 200 adds 155 bytes of
  // padding and a target of 10 adds none.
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
    // Fatal, because the checks that follow make sense only with the right number of parameters.
    ASSERT_EQ(req["params"].size(), static_cast<size_t>(c.params));
    size_t total = 0;
    for (const auto& p : req["params"]) total += p.get<std::string>().size();
    EXPECT_EQ(total, c.params_size) << c.params << " " << c.params_size;
    EXPECT_EQ(req["id"].get<uint64_t>(), c.seq);
    // Parsing forgives key order and white space, which is why the raw text is compared as well at
    // the end.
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
  // An error record is recognised by its head and its id, with code and message left free, so the
  // one for id 8 is wrong although it is well formed. A result fails for any difference: the id,
  // the sequence number, a space after the end, the protocol or the order of keys. The last two
  // cases are an empty answer and one without its closing brace.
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
  for (const Case& c : cases) {
    EXPECT_EQ(wire.Check(7, c.answer), c.verdict) << c.answer;
    // The same verdict whatever pieces the answer arrives in.
    for (size_t chunk : {size_t{1}, size_t{3}, size_t{17}}) {
      // Small pieces put cuts inside the head, the middle and the tail, and make the ring of last
      // bytes span more than one chunk. For the empty answer the loop feeds nothing, and Finish
      // judges a fresh check.
      AnswerCheck check(wire, 7);
      for (size_t at = 0; at < c.answer.size(); at += chunk) check.Feed(c.answer.substr(at, chunk));
      EXPECT_EQ(check.Finish(), c.verdict) << c.answer << " in pieces of " << chunk;
      EXPECT_EQ(check.size(), c.answer.size());
    }
  }
}

// With echo set the expected answer is built by the same code as the request, so the result a
// computing backend would give is wrong here, and so is the echo of another request.
TEST(WireTest, AnEchoServerAnswersWithTheRequestItself) {
  WireOptions options{"p", "bench.echo", 2, 16, 0};
  options.echo = true;
  Wire wire(options);
  std::string request, expected;
  wire.BuildRequest(7, request);
  wire.BuildExpected(7, expected);
  EXPECT_EQ(expected, request);
  EXPECT_EQ(wire.Check(7, request), Verdict::kOk);
  EXPECT_EQ(wire.Check(7, R"j({"protocol":"p","result":"bench.echo(000000000007,abcd)","id":7})j"),
            Verdict::kWrong);
  std::string other;
  wire.BuildRequest(8, other);
  EXPECT_EQ(wire.Check(7, other), Verdict::kWrong);
}

TEST(WireTest, PartsJoinIntoTheWholeMessage) {
  // The shapes cover filler in the second parameter, filler joined to the sequence number in a
  // single one, 999 empty parameters, and a result padded to 300 bytes.
  const WireOptions shapes[] = {
      {"p", "bench.echo", 2, 32, 0},
      {"p", "bench.echo", 1, 100000, 0},
      {"p", "bench.echo", 1000, 12, 0},
      {"proto", "a.b", 3, 50, 300},
  };
  for (const WireOptions& shape : shapes) {
    Wire wire(shape);
    // The second number does not fit in a signed 32-bit integer, so narrowing it on the way to the
    // digits would show.
    for (uint64_t seq : {uint64_t{1}, uint64_t{2990000001}}) {
      Parts request, expected;
      std::string whole_request, whole_expected;
      wire.RequestParts(seq, request);
      wire.ExpectedParts(seq, expected);
      wire.BuildRequest(seq, whole_request);
      wire.BuildExpected(seq, whole_expected);
      EXPECT_EQ(request.head + std::string(request.middle) + request.tail, whole_request);
      EXPECT_EQ(request.size(), whole_request.size());
      EXPECT_EQ(expected.head + std::string(expected.middle) + expected.tail, whole_expected);
      EXPECT_EQ(wire.Check(seq, whole_expected), Verdict::kOk);
    }
    // Requests of different connections share their middle.
    Parts a, b;
    wire.RequestParts(1, a);
    wire.RequestParts(10000001, b);
    // Compares addresses, not text: a separate copy of the middle for each message would have
    // equal contents but fail here.
    EXPECT_EQ(a.middle.data(), b.middle.data());
  }
}

TEST(WireTest, ManyEmptyParamsMakeAMessageOfThreeBytesEach) {
  constexpr int kParams = 1300000;
  // params_size is exactly the width of the sequence number, so no filler is left and all
  // parameters but the first are empty.
  Wire wire(WireOptions{"p", "bench.echo", kParams, Wire::kSeqDigits, 0});
  std::string request, expected;
  wire.BuildRequest(5, request);
  wire.BuildExpected(5, expected);
  const nlohmann::json req = nlohmann::json::parse(request);
  ASSERT_EQ(req["params"].size(), static_cast<size_t>(kParams));
  EXPECT_EQ(req["params"][0], "000000000005");
  EXPECT_EQ(req["params"][kParams - 1], "");
  // `"",` for every empty parameter, and the fixed rest.
  const std::string one =
      R"j({"protocol":"p","method":"bench.echo","params":["000000000005"],"id":5})j";
  // The 1,299,999 empty parameters add 3,899,997 bytes to the message that has one parameter.
  EXPECT_EQ(request.size(), one.size() + 3 * (kParams - 1));
  EXPECT_EQ(nlohmann::json::parse(expected)["result"], BackendResult(req, 0));
}

TEST(WireTest, LongAnswersAreCheckedInChunksWithoutTheirCopy) {
  Wire wire(WireOptions{"p", "bench.echo", 1, 4 * 1024 * 1024, 0});
  std::string expected;
  wire.BuildExpected(3, expected);
  struct Case {
    const char* what;
    size_t flip;  // the byte changed, or npos for none
    size_t cut;   // bytes dropped from the end
    Verdict verdict;
  };
  // The byte before the last is the id's single digit, as the last is the closing brace. The
  // character '#' occurs nowhere in the message, so writing it always makes a difference.
  const Case cases[] = {
      {"exact", std::string::npos, 0, Verdict::kOk},
      {"one byte changed in the middle", expected.size() / 2, 0, Verdict::kWrong},
      {"one byte changed in the id", expected.size() - 2, 0, Verdict::kWrong},
      {"the last byte missing", std::string::npos, 1, Verdict::kWrong},
  };
  for (const Case& c : cases) {
    std::string answer = expected.substr(0, expected.size() - c.cut);
    if (c.flip != std::string::npos) answer[c.flip] = '#';
    AnswerCheck check(wire, 3);
    // Each piece is a temporary string that is gone after the call, so Feed has to copy whatever
    // it keeps.
    for (size_t at = 0; at < answer.size(); at += 65536) check.Feed(answer.substr(at, 65536));
    EXPECT_EQ(check.Finish(), c.verdict) << c.what;
    EXPECT_LE(check.Sample().size(), 512u);
  }
  // The match holds through the first Feed and is lost in the second, which takes the count past
  // the expected size.
  AnswerCheck longer(wire, 3);
  longer.Feed(expected);
  longer.Feed("}");
  EXPECT_EQ(longer.Finish(), Verdict::kWrong);
}

// The parameter keeps the last 12 digits, here dropping the leading 1234, while the id carries all
// 16. Two numbers that share their last 12 digits therefore still differ in the id.
TEST(WireTest, SequenceNumberKeepsItsWidthAndTheIdKeepsEveryDigit) {
  Wire wire(WireOptions{"p", "a.b", 1, 12, 0});
  std::string request;
  wire.BuildRequest(1234567890123456ULL, request);
  EXPECT_EQ(request,
            R"j({"protocol":"p","method":"a.b","params":["567890123456"],"id":1234567890123456})j");
}

}  // namespace
}  // namespace morvalen::loadgen

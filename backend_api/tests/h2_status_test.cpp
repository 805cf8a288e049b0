// The HTTP/2 client's own pieces that no server can be made to exercise on purpose: how a
// response's headers become the call's status, the codings of grpc-message and the details, and
// the reconnect back-off.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "backend_api/backoff.h"
#include "backend_api/h2/h2_status.h"
#include "backend_api/status.h"

namespace morvalen::server_grpc {
namespace {

// Feeds the client's status mapping, text codings and back-off directly, with no socket or server.
// Table rows of headers and a reset code pass through H2Response and ResponseError, and the
// resulting code and message are compared. The back-off tests compute the expected growth
// alongside ConnectBackoff and allow for its jitter.
struct ResponseCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> headers;
  // Zero in the rows where the stream was not reset.
  uint32_t rst_code;
  int32_t code;  // 0: success
  std::string message;
};

TEST(H2Status, ResponsesBecomeTheStatusGrpcClientsReport) {
  // The rows fix an order of precedence: an HTTP status other than 200 wins over grpc-status, and
  // a reset is reported even after a 200. A number without a name, 42, passes through unchanged,
  // but "5x" becomes code 2.
  const std::vector<ResponseCase> cases = {
      {"ok", {{":status", "200"}, {"grpc-status", "0"}}, 0, 0, ""},
      {"status and percent-encoded message",
       {{":status", "200"}, {"grpc-status", "5"}, {"grpc-message", "not%20found%3A%20%E2%9C%93"}},
       0,
       5,
       "not found: \xE2\x9C\x93"},
      {"status beyond the named ones", {{":status", "200"}, {"grpc-status", "42"}}, 0, 42, ""},
      {"status that is no number", {{":status", "200"}, {"grpc-status", "5x"}}, 0, 2, ""},
      {"HTTP status beats grpc-status",
       {{":status", "503"}, {"grpc-status", "0"}},
       0,
       14,
       "unexpected HTTP status code received from server: 503"},
      {"HTTP 404",
       {{":status", "404"}},
       0,
       12,
       "unexpected HTTP status code received from server: 404"},
      {"HTTP 401",
       {{":status", "401"}},
       0,
       16,
       "unexpected HTTP status code received from server: 401"},
      {"HTTP 500",
       {{":status", "500"}},
       0,
       2,
       "unexpected HTTP status code received from server: 500"},
      {"reset: refused",
       {{":status", "200"}},
       0x7,
       14,
       "stream terminated by RST_STREAM with error code: 7"},
      {"reset: cancel", {}, 0x8, 1, "stream terminated by RST_STREAM with error code: 8"},
      {"reset: calm down", {}, 0xb, 8, "stream terminated by RST_STREAM with error code: 11"},
      {"reset: other", {}, 0x2, 13, "stream terminated by RST_STREAM with error code: 2"},
      {"no trailers",
       {{":status", "200"}},
       0,
       13,
       "server closed the stream without sending trailers"},
  };
  for (const ResponseCase& c : cases) {
    SCOPED_TRACE(c.name);
    H2Response r;
    for (const auto& [name, value] : c.headers) r.AddHeader(name, value);
    Error err = ResponseError(r, c.rst_code);
    // Success is an error object that is ok, with no status to look into, so the row ends here.
    if (c.code == 0) {
      EXPECT_TRUE(err.ok()) << err.Text();
      continue;
    }
    ASSERT_NE(StatusOf(err), nullptr);
    EXPECT_EQ(StatusOf(err)->code, c.code);
    EXPECT_EQ(StatusOf(err)->message, c.message);
  }
}

TEST(H2Status, PercentAndBase64Codings) {
  EXPECT_EQ(PercentDecode("a%2Cb%2cc"), "a,b,c");
  // Broken escapes stay as they are, as grpc leaves them.
  EXPECT_EQ(PercentDecode("100%"), "100%");
  EXPECT_EQ(PercentDecode("%4"), "%4");
  // An invalid escape is copied and decoding goes on behind it: %41 still becomes A.
  EXPECT_EQ(PercentDecode("%zz%41"), "%zzA");

  // The explicit length keeps the leading zero byte, which would otherwise end the string at once;
  // 13 also takes in the literal's closing zero.
  const std::string bytes("\x00\xff\x10 details\x7f", 13);
  // The prefixes run through every remainder modulo 3, and so through zero, one and two padding
  // signs.
  for (size_t n = 0; n <= bytes.size(); ++n) {
    const std::string part = bytes.substr(0, n);
    std::string padded = Base64Encode(part);
    EXPECT_EQ(Base64Decode(padded), part) << n;
    while (!padded.empty() && padded.back() == '=') padded.pop_back();
    EXPECT_EQ(Base64Decode(padded), part) << n;  // grpc sends the details unpadded
  }
  EXPECT_EQ(Base64Decode("-_8"), Base64Decode("+/8"));  // the URL-safe alphabet too
  EXPECT_EQ(Base64Decode("A"), "");                     // no length decodes to one digit
  // One foreign character voids the whole input, including the valid digits before it.
  EXPECT_EQ(Base64Decode("AA*A"), "");
}

TEST(H2Backoff, GrowsWithJitterUpToTwoMinutesAndStartsOverOnReset) {
  ConnectBackoff b;
  // Mirrors the expected step in seconds: 1, 1.6, 2.56 and so on. The eleventh is about 110, and
  // the twelfth would be 176 but is capped at 120.
  double base = 1.0;
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    const auto delay = b.NextDelay().count();
    // The extra millisecond on each side absorbs rounding to whole milliseconds.
    EXPECT_GE(delay, static_cast<int64_t>(base * 0.8 * 1000) - 1);
    EXPECT_LE(delay, static_cast<int64_t>(base * 1.2 * 1000) + 1);
    base = std::min(base * 1.6, 120.0);
    // An attempt gets at least 20 seconds even while the delays are still short.
    EXPECT_GE(b.ConnectTimeout().count(), 20000);
  }
  EXPECT_EQ(b.ConnectTimeout().count(), 120000);
  b.Reset();
  EXPECT_LE(b.NextDelay().count(), 1200);
  EXPECT_EQ(b.ConnectTimeout().count(), 20000);
}

// Running out of descriptors is not the backend's doing: it must not push the next try away.
TEST(H2Backoff, LocalFailuresWaitTheFirstStepAndLeaveTheGrowthAlone) {
  ConnectBackoff b;
  for (int i = 0; i < 5; ++i) b.NextDelay();
  const double grown = std::pow(1.6, 5);
  for (int i = 0; i < 20; ++i) {
    const auto delay = b.LocalFailureDelay().count();
    EXPECT_GE(delay, 800 - 1);
    EXPECT_LE(delay, 1200 + 1);
  }
  // Five steps bring the base to about 10.49 s, so this delay lies near 8.4 to 12.6 s. Had the
  // twenty local failures counted, the base would be at its cap and the delay at least 96 s.
  const auto next = b.NextDelay().count();
  EXPECT_GE(next, static_cast<int64_t>(grown * 0.8 * 1000) - 1);
  EXPECT_LE(next, static_cast<int64_t>(grown * 1.2 * 1000) + 1);
}

}  // namespace
}  // namespace morvalen::server_grpc

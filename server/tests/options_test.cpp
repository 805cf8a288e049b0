/*
 * Checks how the server's options get their values: Validate repairs a record in place, NewOptions
 * builds one from the configuration's WebSocket section, and Set writes one record over another. A
 * value passes through NewOptions first and then through Validate again when the server is
 * created, so the two have to agree. The last test covers the default generator of client ids.
 */
#include <gtest/gtest.h>

#include <set>

#include "config/config.h"
#include "server/options.h"

namespace morvalen::server {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A zero timeout is a legal setting and stays zero, while a zero ping period, message size or
// buffer size is replaced by its default.
TEST(OptionsTest, ValidateFillsDefaultsOfAnEmptyRecord) {
  Options o;
  o.Validate();
  EXPECT_EQ(o.WriteTimeout, Duration::zero());
  EXPECT_EQ(o.ReadTimeout, Duration::zero());
  EXPECT_EQ(o.PongTimeout, Duration::zero());
  EXPECT_EQ(o.PingTimeout, Duration::zero());
  EXPECT_EQ(o.PingPeriod, seconds(54));
  EXPECT_EQ(o.MaxMessageSize, 1024);
  EXPECT_EQ(o.ReadBufferSize, 4096);
  EXPECT_EQ(o.WriteBufferSize, 4096);
  EXPECT_FALSE(o.BinaryMessage);
  ASSERT_TRUE(o.OnError && o.OnCheckOrigin && o.IDGenerator);
  EXPECT_TRUE(o.OnCheckOrigin(http::ServerRequest{}));
}

// Negative timeouts do not share one fallback: write and read drop to zero, but a pong timeout of
// -3 s becomes 60 s. The read buffer size of 7 stays, so small positive sizes are not rounded up.
TEST(OptionsTest, ValidateReplacesOnlyOutOfRangeValues) {
  Options o;
  o.WriteTimeout = seconds(-1);
  o.ReadTimeout = seconds(-2);
  o.PongTimeout = seconds(-3);
  o.PingPeriod = seconds(-4);
  o.MaxMessageSize = -5;
  o.ReadBufferSize = 7;
  o.WriteBufferSize = 0;
  o.Validate();
  EXPECT_EQ(o.WriteTimeout, Duration::zero());
  EXPECT_EQ(o.ReadTimeout, Duration::zero());
  EXPECT_EQ(o.PongTimeout, seconds(60));
  EXPECT_EQ(o.PingPeriod, seconds(54));
  EXPECT_EQ(o.MaxMessageSize, 1024);
  EXPECT_EQ(o.ReadBufferSize, 7);
  EXPECT_EQ(o.WriteBufferSize, 4096);
}

// The period is nine tenths of the ping timeout, kept to the millisecond: 1 s gives 900 ms and 255
// s gives 229.5 s. A timeout of 0 leaves the period at zero until Validate turns it into 54 s.
TEST(OptionsTest, NewOptionsDerivesThePingPeriod) {
  struct Case {
    uint8_t pingTimeout;
    Duration period;
  } cases[] = {{10, seconds(9)}, {1, milliseconds(900)}, {255, milliseconds(229500)}, {0, {}}};
  for (const auto& c : cases) {
    config::WebsocketConfig section{};
    section.PongTimeout = 60;
    section.PingTimeout = c.pingTimeout;
    section.MaxMessageSize = 1024;
    section.ReadBufferSize = 4096;
    section.WriteBufferSize = 4096;
    Options o = NewOptions(section);
    EXPECT_EQ(o.PingPeriod, c.period) << int(c.pingTimeout);
    EXPECT_EQ(o.PingTimeout, seconds(c.pingTimeout));
    EXPECT_EQ(o.PongTimeout, seconds(60));
    o.Validate();  // the server's creation validates again
    EXPECT_EQ(o.PingPeriod, c.pingTimeout == 0 ? seconds(54) : c.period);
  }
}

// Sizes out of range are already replaced here, before any call of Validate: -1 becomes 1024 and 0
// becomes 4096.
TEST(OptionsTest, NewOptionsCopiesTheSection) {
  config::WebsocketConfig section{};
  section.WriteTimeout = 3;
  section.ReadTimeout = 4;
  section.PongTimeout = 5;
  section.PingTimeout = 6;
  section.MaxMessageSize = -1;
  section.ReadBufferSize = 0;
  section.WriteBufferSize = 100;
  section.UseBinaryMessage = true;
  Options o = NewOptions(section);
  EXPECT_EQ(o.WriteTimeout, seconds(3));
  EXPECT_EQ(o.ReadTimeout, seconds(4));
  EXPECT_EQ(o.PongTimeout, seconds(5));
  EXPECT_EQ(o.MaxMessageSize, 1024);
  EXPECT_EQ(o.ReadBufferSize, 4096);
  EXPECT_EQ(o.WriteBufferSize, 100);
  EXPECT_TRUE(o.BinaryMessage);
}

// The argument is the destination. It is validated first so that its OnError is set; finding it
// empty afterwards shows that unset fields are copied over too.
TEST(OptionsTest, SetCopiesEveryField) {
  Options from;
  from.WriteTimeout = seconds(1);
  from.MaxMessageSize = 9;
  from.BinaryMessage = true;
  from.IDGenerator = [](const http::ServerRequest&) { return Result<std::string>("fixed"); };
  Options to;
  to.Validate();
  from.Set(to);
  EXPECT_EQ(to.WriteTimeout, seconds(1));
  EXPECT_EQ(to.MaxMessageSize, 9);
  EXPECT_TRUE(to.BinaryMessage);
  EXPECT_FALSE(to.OnError);
  EXPECT_EQ(*to.IDGenerator(http::ServerRequest{}), "fixed");
}

// Index 14 holds the UUID's version digit and index 19 its variant, which limits that digit to 8,
// 9, a or b.
TEST(IDGeneratorTest, MakesCanonicalVersion4UUIDs) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto id = DefaultIDGenerator(http::ServerRequest{});
    ASSERT_TRUE(id.ok());
    const std::string& s = *id;
    ASSERT_EQ(s.size(), 36u);
    for (size_t pos : {8, 13, 18, 23}) EXPECT_EQ(s[pos], '-') << s;
    EXPECT_EQ(s[14], '4') << s;
    EXPECT_NE(std::string("89ab").find(s[19]), std::string::npos) << s;
    for (char c : s) EXPECT_TRUE(c == '-' || std::isdigit(c) || (c >= 'a' && c <= 'f')) << s;
    seen.insert(s);
  }
  EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
}  // namespace morvalen::server

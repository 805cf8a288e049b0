/*
 * Checks which Origin headers may open a WebSocket: OriginAllowed compares one origin with a list,
 * and AllowedOriginsChecker wraps such a list as a check on a whole request.
 */
#include <gtest/gtest.h>

#include "server/origin.h"

namespace morvalen::server {
namespace {

// Scheme and host match in either letter case, and the port has to agree exactly. The wildcard
// stands for one or more labels before the dot, so a.b.corp.example passes but corp.example and
// evilcorp.example do not.
TEST(OriginTest, ListedWildcardAndUnlistedOrigins) {
  const std::vector<std::string> allowed = {"https://app.example.com", "http://localhost:3000",
                                            "https://*.corp.example", "http://[::1]:8080"};
  struct Case {
    const char* origin;
    bool admitted;
  } cases[] = {
      {"https://app.example.com", true},      {"HTTPS://App.Example.com", true},
      {"http://app.example.com", false},      {"https://app.example.com:8443", false},
      {"https://evil.example.com", false},    {"http://localhost:3000", true},
      {"http://localhost", false},            {"http://localhost:30000", false},
      {"https://a.corp.example", true},       {"https://a.b.corp.example", true},
      {"https://corp.example", false},        {"https://evilcorp.example", false},
      {"https://a.corp.example.evil", false}, {"http://[::1]:8080", true},
      {"null", false},                        {"", false},
      {"https://app.example.com/path", false},
  };
  for (const auto& c : cases) EXPECT_EQ(OriginAllowed(c.origin, allowed), c.admitted) << c.origin;
}

// A missing header is accepted, whereas an empty origin handed to OriginAllowed is refused.
TEST(OriginTest, RequestsWithoutOriginPass) {
  auto check = AllowedOriginsChecker({"https://app.example.com"});
  http::ServerRequest r;
  EXPECT_TRUE(check(r));
  r.message.set("Origin", "https://other.example.com");
  EXPECT_FALSE(check(r));
  r.message.set("Origin", "https://app.example.com");
  EXPECT_TRUE(check(r));
}

}  // namespace
}  // namespace morvalen::server

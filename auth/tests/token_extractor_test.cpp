/*
 * Runs ExtractToken over a table of handshakes and checks both the token's text and the place it
 * was taken from. The rows cover each source alone, near misses that must yield nothing, and
 * requests with two sources, where the order of preference decides.
 */
#include "auth/token_extractor.h"

#include <gtest/gtest.h>

namespace morvalen::auth {
namespace {

// One handshake and its expected token. Headers are a list of pairs, not a map, so that a row can
// repeat a name. The source matters only in rows that expect a token.
struct Case {
  const char* name;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string cookie;  // the configured name
  std::optional<std::string> want;
  TokenSource source = TokenSource::kHeader;
};

TEST(TokenExtractor, SourcesInOrder) {
  // In the percent-encoded row, %2E and %2B must come out as "." and "+"; the decoded plus must
  // not then turn into a blank.
  const std::vector<Case> cases = {
      {"header", "/rpc", {{"Authorization", "Bearer h.t.s"}}, "", "h.t.s"},
      {"scheme in any case", "/rpc", {{"authorization", "bearer  h.t.s "}}, "", "h.t.s"},
      {"other scheme", "/rpc", {{"Authorization", "Basic dTpw"}}, "", std::nullopt},
      {"query", "/rpc?x=1&access_token=q.t.s", {}, "", "q.t.s", TokenSource::kQuery},
      {"query percent-encoded",
       "/rpc?access_token=a%2Eb%2Bc",
       {},
       "",
       "a.b+c",
       TokenSource::kQuery},
      {"similar query name", "/rpc?my_access_token=q", {}, "", std::nullopt},
      {"empty query value", "/rpc?access_token=", {}, "", std::nullopt},
      {"cookie",
       "/rpc",
       {{"Cookie", "a=1; sess=c.t.s; b=2"}},
       "sess",
       "c.t.s",
       TokenSource::kCookie},
      {"quoted cookie",
       "/rpc",
       {{"Cookie", "sess=\"c.t.s\""}},
       "sess",
       "c.t.s",
       TokenSource::kCookie},
      {"cookie on a second line",
       "/rpc",
       {{"Cookie", "a=1"}, {"Cookie", "sess=c"}},
       "sess",
       "c",
       TokenSource::kCookie},
      {"cookie not configured", "/rpc", {{"Cookie", "sess=c.t.s"}}, "", std::nullopt},
      {"header wins over query", "/rpc?access_token=q", {{"Authorization", "Bearer h"}}, "", "h"},
      {"query wins over cookie",
       "/rpc?access_token=q",
       {{"Cookie", "sess=c"}},
       "sess",
       "q",
       TokenSource::kQuery},
      {"nothing", "/rpc", {}, "sess", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::Request request{boost::beast::http::verb::get, c.target, 11};
    // insert keeps both Cookie lines of the row that has two; set would leave only the last.
    for (const auto& [name, value] : c.headers) request.insert(name, value);
    std::optional<Token> got = ExtractToken(request, c.cookie);
    // Settles that both sides have a token or neither has, so after the next check both can be
    // dereferenced.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->text, *c.want);
    EXPECT_EQ(got->source, c.source);
  }
}

}  // namespace
}  // namespace morvalen::auth

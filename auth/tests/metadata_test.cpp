/*
 * Checks which header names may be forwarded, how values are encoded, and the complete list that
 * BuildMetadata returns for a made-up handshake. The lists are compared whole, so an extra,
 * missing or misplaced entry fails the test.
 */
#include "auth/metadata.h"

#include <gtest/gtest.h>

namespace morvalen::auth {
namespace {

// A GET upgrade request from a fixed peer, 192.0.2.7. The port is set too but must not show in the
// metadata.
http::ServerRequest handshake(std::vector<std::pair<std::string, std::string>> headers) {
  http::ServerRequest r;
  r.message = http::Request{boost::beast::http::verb::get, "/rpc", 11};
  // insert keeps earlier fields of the same name, where set would replace them; the test of joined
  // lines needs both.
  for (const auto& [name, value] : headers) r.message.insert(name, value);
  r.remote = {boost::asio::ip::make_address("192.0.2.7"), 40000};
  return r;
}

TEST(Metadata, HeaderNamesReservedOrInvalidAreRefused) {
  for (const char* bad :
       {":authority", "grpc-timeout", "grpc-status", "te", "content-type", "host", "connection",
        "trace-bin", "X-Upper", "has space", "", "x-morvalen-subject", "x-morvalen-identity"}) {
    EXPECT_FALSE(CheckForwardHeaderName(bad).ok()) << bad;
  }
  // All four use only permitted characters and match no reserved name, prefix or suffix.
  for (const char* good : {"user-agent", "x-request-id", "accept-language", "x_y.z"}) {
    EXPECT_TRUE(CheckForwardHeaderName(good).ok()) << good;
  }
}

TEST(Metadata, PercentEncodesBytesOutsidePrintableAscii) {
  EXPECT_EQ(PercentEncodeValue("plain text ~!"), "plain text ~!");
  EXPECT_EQ(PercentEncodeValue("100%"), "100%25");
  // Encoding works by byte, not by character: the two bytes of the accented letter give two
  // escapes, and CR, LF and DEL are escaped as well.
  EXPECT_EQ(PercentEncodeValue("caf\xc3\xa9\r\n\x7f"), "caf%C3%A9%0D%0A%7F");
}

TEST(Metadata, SubjectClaimsHeadersAndAddress) {
  const nlohmann::json claims = {{"sub", "user-1"},
                                 {"email", "u@example.com"},
                                 {"roles", {"a", "b"}},
                                 {"admin", true},
                                 {"Name", "Zo\xc3\xab"}};
  // The claim "absent" and the header accept-language are missing from the input and must leave no
  // entry. "Name" is found by its exact spelling but sent as x-morvalen-claim-name.
  ForwardRules rules{{"email", "roles", "admin", "Name", "absent"},
                     {"user-agent", "x-request-id", "accept-language", "x-forwarded-for"},
                     true};
  const CallMetadata got = BuildMetadata(rules,
                                         handshake({{"User-Agent", "Browser/1"},
                                                    {"X-Request-Id", "r1"},
                                                    {"X-Forwarded-For", "198.51.100.1"},
                                                    {"x-forwarded-for", "198.51.100.2"}}),
                                         &claims);
  // In the order of appending: subject, claims, headers, address. x-forwarded-for is also among
  // the configured headers, yet appears once, with both handshake lines before the peer.
  const CallMetadata want = {
      {"x-morvalen-subject", "user-1"},
      {"x-morvalen-claim-email", "u@example.com"},
      {"x-morvalen-claim-roles", R"(["a","b"])"},
      {"x-morvalen-claim-admin", "true"},
      {"x-morvalen-claim-name", "Zo%C3%AB"},
      {"user-agent", "Browser/1 morvalen-h2/1.0"},
      {"x-request-id", "r1"},
      {"x-forwarded-for", "198.51.100.1, 198.51.100.2, 192.0.2.7"},
  };
  EXPECT_EQ(got, want);
}

TEST(Metadata, NothingConfiguredNothingSent) {
  EXPECT_TRUE(BuildMetadata({}, handshake({{"User-Agent", "x"}}), nullptr).empty());
  // With no such header in the handshake, the address stands alone, without a leading comma.
  const CallMetadata address = BuildMetadata({{}, {}, true}, handshake({}), nullptr);
  EXPECT_EQ(address, (CallMetadata{{"x-forwarded-for", "192.0.2.7"}}));
}

}  // namespace
}  // namespace morvalen::auth

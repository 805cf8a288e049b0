// What every form of `gRpc.Addr` stands for: a name to resolve or fixed addresses, the authority
// the requests carry, and whether a proxy may apply.
#include "backend_api/target_address.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morvalen::server_grpc {
namespace {

struct Case {
  std::string target;
  std::string name;  // to resolve; empty: fixed addresses
  std::string port;
  std::vector<std::string> addresses;
  std::string authority;
  std::string proxied;
};

TEST(BackendApiTargetAddressTest, EveryFormGrpcClientsAccept) {
  const Case cases[] = {
      {"backend:50051", "backend", "50051", {}, "backend:50051", "backend:50051"},
      {"backend", "backend", "443", {}, "backend", "backend:443"},
      {"127.0.0.1:50051", "", "", {"127.0.0.1:50051"}, "127.0.0.1:50051", "127.0.0.1:50051"},
      {"[::1]:50051", "", "", {"[::1]:50051"}, "[::1]:50051", "[::1]:50051"},
      {"dns:backend:7", "backend", "7", {}, "backend:7", "backend:7"},
      {"dns:///backend:7", "backend", "7", {}, "backend:7", "backend:7"},
      {"dns://8.8.8.8/backend:7", "backend", "7", {}, "backend:7", "backend:7"},
      {"dns:///10.0.0.1:7", "", "", {"10.0.0.1:7"}, "10.0.0.1:7", "10.0.0.1:7"},
      {"ipv4:127.0.0.2:5000,127.0.0.3:5001", "", "", {"127.0.0.2:5000", "127.0.0.3:5001"}, "", ""},
      {"ipv4:10.1.2.3:80", "", "", {"10.1.2.3:80"}, "", ""},
      {"ipv6:[::1]:5000,[fe80::1]:5001", "", "", {"[::1]:5000", "[fe80::1]:5001"}, "", ""},
      {"unix:/run/backend.sock", "", "", {"unix:/run/backend.sock"}, "localhost", ""},
      {"unix:relative/b.sock", "", "", {"unix:relative/b.sock"}, "localhost", ""},
      {"unix:///run/backend.sock", "", "", {"unix:/run/backend.sock"}, "localhost", ""},
      {"unix-abstract:morvalen", "", "", {"unix-abstract:morvalen"}, "localhost", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Result<TargetSpec> spec = ParseTarget(c.target);
    ASSERT_TRUE(spec.ok()) << spec.error().Text();
    EXPECT_EQ(spec->name, c.name);
    EXPECT_EQ(spec->port, c.port);
    std::vector<std::string> addresses;
    for (const Address& a : spec->addresses) addresses.push_back(a.text);
    EXPECT_EQ(addresses, c.addresses);
    EXPECT_EQ(spec->authority, c.authority);
    EXPECT_EQ(spec->proxied, c.proxied);
  }
}

TEST(BackendApiTargetAddressTest, MalformedTargetsAreRefused) {
  for (const char* target : {
           "",
           "backend:",
           "backend:http",
           "backend:70000",
           "dns://nohost",
           "ipv4:",
           "ipv4:127.0.0.1",         // a listed address needs its port
           "ipv4:127.0.0.1:5000,",   // an empty element
           "ipv4:::1:5000",          // not IPv4
           "ipv4:backend:5000",      // no names in a list
           "ipv6:::1:5000",          // IPv6 in brackets
           "ipv6:[127.0.0.1]:5000",  // not IPv6
           "unix:",
           "unix://host/run/b.sock",  // only an empty authority
           "unix-abstract:",
       }) {
    EXPECT_FALSE(ParseTarget(target).ok()) << target;
  }
  std::string long_path = "unix:/" + std::string(200, 'p');
  EXPECT_FALSE(ParseTarget(long_path).ok());
}

TEST(BackendApiTargetAddressTest, AbstractSocketsStartWithAZeroByte) {
  Result<TargetSpec> spec = ParseTarget("unix-abstract:gw");
  ASSERT_TRUE(spec.ok());
  ASSERT_EQ(spec->addresses.size(), 1u);
  const auto& ep = spec->addresses[0].endpoint;
  const auto* raw = reinterpret_cast<const char*>(ep.data());
  // sun_family, then the path: "\0gw" with no terminator.
  EXPECT_EQ(ep.size(), sizeof(sa_family_t) + 3);
  EXPECT_EQ(std::string(raw + sizeof(sa_family_t), 3), std::string("\0gw", 3));
}

}  // namespace
}  // namespace morvalen::server_grpc

// The proxy decision for backend connections, as a secure web request to the backend would make
// it.
#include "backend_api/proxy.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace morvalen::server_grpc {
namespace {

// Runs ProxyForAddress over a table: each row gives a set of environment variables, a backend
// address and the proxy URL expected for it. The function reads variables through a callback, so
// each row supplies its own map and the real environment of the process plays no part. Rows are
// independent and grouped by rule: which variable counts, how the proxy is written, loopback,
// exceptions, and forms of the address.
struct Case {
  std::map<std::string, std::string> env;
  std::string address;
  std::string proxy;  // expected; empty: direct
};

TEST(BackendApiProxyTest, DecidesAsASecureWebRequestWould) {
  // Already in the full form, so it serves both as the variable's value and as the expected
  // answer.
  const std::string p = "http://proxy:3128";
  std::vector<Case> cases = {
      {{}, "backend:50051", ""},
      {{{"HTTPS_PROXY", p}}, "backend:50051", p},
      {{{"https_proxy", p}}, "backend:50051", p},
      {{{"HTTPS_PROXY", ""}, {"https_proxy", p}}, "backend:50051", p},
      {{{"HTTPS_PROXY", p}, {"https_proxy", "http://other:1"}}, "backend:50051", p},
      {{{"HTTP_PROXY", p}, {"http_proxy", p}}, "backend:50051", ""},  // not for secure requests
      {{{"grpc_proxy", p}}, "backend:50051", ""},
      // The proxy's own form.
      {{{"HTTPS_PROXY", "proxy:3128"}}, "backend:50051", p},
      {{{"HTTPS_PROXY", "http://proxy"}}, "backend:50051", "http://proxy:80"},
      {{{"HTTPS_PROXY", "https://proxy"}}, "backend:50051", "http://proxy:443"},
      {{{"HTTPS_PROXY", "socks5://proxy"}}, "backend:50051", "http://proxy:1080"},
      {{{"HTTPS_PROXY", "HTTP://proxy:3128"}}, "backend:50051", p},
      {{{"HTTPS_PROXY", "http://user:pw@proxy:3128"}},
       "backend:50051",
       "http://user:pw@proxy:3128"},
      {{{"HTTPS_PROXY", "http://proxy:3128/path?q"}}, "backend:50051", p},
      {{{"HTTPS_PROXY", "http://[fd00::1]:3128"}}, "backend:50051", "http://[fd00::1]:3128"},
      // Loopback is never proxied.
      {{{"HTTPS_PROXY", p}}, "127.0.0.1:50051", ""},
      {{{"HTTPS_PROXY", p}}, "127.200.0.9:1", ""},
      {{{"HTTPS_PROXY", p}}, "[::1]:50051", ""},
      {{{"HTTPS_PROXY", p}}, "localhost:50051", ""},
      {{{"HTTPS_PROXY", p}}, "LocalHost:50051", ""},
      {{{"HTTPS_PROXY", p}}, "[::ffff:127.0.0.1]:50051", ""},
      {{{"HTTPS_PROXY", p}}, "10.0.0.1:50051", p},
      {{{"HTTPS_PROXY", p}}, "[2001:db8::1]:50051", p},
      // Exceptions.
      {{{"HTTPS_PROXY", p}, {"NO_PROXY", "*"}}, "backend:50051", ""},
      {{{"HTTPS_PROXY", p}, {"NO_PROXY", "backend"}}, "backend:50051", ""},
      {{{"HTTPS_PROXY", p}, {"NO_PROXY", "backend"}}, "api.backend:50051", ""},
      {{{"HTTPS_PROXY", p}, {"NO_PROXY", "backend"}}, "mybackend:50051", p},
      {{{"HTTPS_PROXY", p}, {"NO_PROXY", ".example.com"}}, "a.example.com:1", ""},
      {{{"HTTPS_PROXY", p}, {"NO_PROXY", ".example.com"}}, "example.com:1", p},
      {{{"HTTPS_PROXY", p}, {"NO_PROXY", "*.example.com"}}, "a.b.example.com:1", ""},
      {{{"HTTPS_PROXY", p}, {"NO_PROXY", "*.example.com"}}, "example.com:1", p},
      {{{"HTTPS_PROXY", p}, {"NO_PROXY", "example.com"}}, "example.com:1", ""},
      {{{"HTTPS_PROXY", p}, {"NO_PROXY", "example.com"}}, "badexample.com:1", p},
      {{{"HTTPS_PROXY", p}, {"NO_PROXY", "backend:50051"}}, "backend:50051", ""},
      {{{"HTTPS_PROXY", p}, {"NO_PROXY", "backend:50051"}}, "backend:50052", p},
      {{{"HTTPS_PROXY", p}, {"NO_PROXY", " , other , BACKEND ,"}}, "backend:50051", ""},
      {{{"HTTPS_PROXY", p}, {"NO_PROXY", "backend"}}, "BACKEND:50051", ""},
      {{{"HTTPS_PROXY", p}, {"NO_PROXY", "10.0.0.0/8"}}, "10.1.2.3:50051", ""},
      {{{"HTTPS_PROXY", p}, {"NO_PROXY", "10.0.0.0/8"}}, "11.1.2.3:50051", p},
      {{{"HTTPS_PROXY", p}, {"NO_PROXY", "10.1.2.3"}}, "10.1.2.3:50051", ""},
      {{{"HTTPS_PROXY", p}, {"NO_PROXY", "10.1.2.3:50051"}}, "10.1.2.3:50051", ""},
      {{{"HTTPS_PROXY", p}, {"NO_PROXY", "10.1.2.3:50051"}}, "10.1.2.3:50052", p},
      {{{"HTTPS_PROXY", p}, {"NO_PROXY", "2001:db8::/32"}}, "[2001:db8::1]:50051", ""},
      {{{"HTTPS_PROXY", p}, {"NO_PROXY", "[2001:db8::1]:50051"}}, "[2001:db8::1]:50051", ""},
      {{{"HTTPS_PROXY", p}, {"NO_PROXY", ""}, {"no_proxy", "backend"}}, "backend:50051", ""},
      {{{"HTTPS_PROXY", p}, {"NO_PROXY", "other"}, {"no_proxy", "backend"}}, "backend:50051", p},
      // A name without a port is a web request to port 443.
      {{{"HTTPS_PROXY", p}}, "backend", p},
      {{{"HTTPS_PROXY", p}, {"NO_PROXY", "backend:443"}}, "backend", ""},
      // Addresses that are no host:port are not web requests at all.
      {{{"HTTPS_PROXY", p}}, "dns:///backend:50051", ""},
      {{{"HTTPS_PROXY", p}}, "unix:/tmp/backend.sock", ""},
      {{{"HTTPS_PROXY", p}}, "ipv4:10.0.0.1:50051", ""},
  };
  for (const Case& c : cases) {
    auto env = [&](const char* name) {
      auto it = c.env.find(name);
      // Absent and empty variables look the same to the function, which is why HTTPS_PROXY set to
      // "" falls through to https_proxy.
      return it == c.env.end() ? std::string() : it->second;
    };
    std::string desc = c.address;
    // Many rows share an address and differ just in their variables, so a failure needs both to
    // point at its row.
    for (const auto& [k, v] : c.env) desc += " " + k + "=" + v;
    EXPECT_EQ(ProxyForAddress(c.address, env), c.proxy) << desc;
  }
}

}  // namespace
}  // namespace morvalen::server_grpc

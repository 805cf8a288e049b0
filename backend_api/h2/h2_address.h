// Where a backend connection goes: the host and port of a target in the forms Dial accepts
// ("host:port", "dns:///host:port", "dns:host:port", "ipv4:a.b.c.d:port", "ipv6:[::1]:port"), and
// the proxy, if any, that the connection tunnels through.
#pragma once

#include <string>
#include <string_view>

#include "commons/error.h"

namespace morvalen::server_grpc {

struct HostPort {
  std::string host;  // without brackets
  std::string port;
  std::string Authority() const;  // "host:port", an IPv6 host in brackets
};

// A target without a port goes to 443, as grpc's resolver has it.
Result<HostPort> ParseTarget(std::string_view target);

struct ProxyAddress {
  HostPort at;
  std::string userinfo;  // "user:password" as given, empty when none
};

// Reads the "http://[userinfo@]host:port" form that ProxyForAddress answers.
Result<ProxyAddress> ParseProxy(std::string_view uri);

}  // namespace morvalen::server_grpc

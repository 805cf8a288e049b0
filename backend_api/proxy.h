// The proxy decision for backend connections, made the way a secure web request to the backend's
// host:port would: HTTPS_PROXY (else https_proxy) names the proxy, NO_PROXY (else no_proxy) lists
// exceptions ("*", host names with their subdomains, ".domain", "*.domain", IP addresses, CIDR
// ranges, each optionally with ":port"), and localhost and loopback addresses never go through a
// proxy. The connection then tunnels through the proxy with HTTP CONNECT (h2/h2_tunnel.h).
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace morvalen::server_grpc {

// Answers an environment variable's value, empty when unset.
using EnvLookup = std::function<std::string(const char* name)>;

// The proxy for `address` (host:port) as "http://[userinfo@]host:port", or empty when the
// connection goes direct.
std::string ProxyForAddress(std::string_view address, const EnvLookup& env);
// The same with the process environment.
std::string ProxyForAddress(std::string_view address);

}  // namespace morvalen::server_grpc

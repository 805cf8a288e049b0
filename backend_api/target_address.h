// What `gRpc.Addr` may say, the way gRPC clients read a target:
//   host:port, dns:host:port, dns:///host:port   a name (or an IP address), resolved at each
//                                                (re)connection to every address it has
//   ipv4:a.b.c.d:port[,a.b.c.d:port...]          a fixed list of IPv4 addresses
//   ipv6:[::1]:port[,[::2]:port...]               a fixed list of IPv6 addresses
//   unix:path, unix:///absolute/path              a unix socket
//   unix-abstract:name                            a socket in the abstract namespace
// A name or address without a port goes to 443, as grpc's resolver has it. The authority of a
// dns: target ("dns://8.8.8.8/host:port") is accepted and ignored: names go to the system's
// resolver.
#pragma once

#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "commons/error.h"

namespace morvalen::server_grpc {

struct HostPort {
  std::string host;  // without brackets
  std::string port;
  std::string Authority() const;  // "host:port", an IPv6 host in brackets
};

// One place a backend connection can go.
struct Address {
  boost::asio::generic::stream_protocol::endpoint endpoint;
  std::string text;  // "127.0.0.1:50051", "[::1]:50051", "unix:/run/b.sock", "unix-abstract:b"
};

struct TargetSpec {
  // A name to resolve before each connection; empty when `addresses` are fixed.
  std::string name;
  std::string port;
  std::vector<Address> addresses;
  // The :authority of every request; empty: the address the connection went to.
  std::string authority;
  // The host:port a proxy would be asked for; empty when no proxy may apply (address lists and
  // unix sockets always go direct).
  std::string proxied;
};

Result<TargetSpec> ParseTarget(std::string_view target);

// An address for a TCP endpoint that a name resolved to.
Address TcpAddress(const boost::asio::ip::tcp::endpoint& endpoint);

struct ProxyAddress {
  HostPort at;
  std::string userinfo;  // "user:password" as given, empty when none
};

// Reads the "http://[userinfo@]host:port" form that ProxyForAddress answers.
Result<ProxyAddress> ParseProxy(std::string_view uri);

}  // namespace morvalen::server_grpc

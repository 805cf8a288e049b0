/*
 * Turns the text of a backend target or a proxy URI into endpoints, or into a name left for later
 * resolution. ParseTarget strips the scheme prefix and hands the remainder to one of three
 * builders: address lists, unix sockets, or host:port names. Lists and names share splitHostPort,
 * parsePort and TcpAddress, while ParseProxy needs only the splitter. Nothing here does I/O or
 * keeps state, and the first check that fails ends the parse with its Error.
 */
#include "backend_api/target_address.h"

#include <sys/un.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <charconv>

namespace morvalen::server_grpc {
namespace {

namespace asio = boost::asio;

// The default port applies only where the text names none. Brackets are stripped from the host, so
// Authority() has to put them back.
Result<HostPort> splitHostPort(std::string_view s, std::string_view default_port) {
  HostPort hp;
  if (s.empty()) return Error::New("empty address");
  if (s.front() == '[') {
    size_t close = s.find(']');
    if (close == std::string_view::npos) return Error::New("unterminated IPv6 address");
    hp.host = std::string(s.substr(1, close - 1));
    std::string_view rest = s.substr(close + 1);
    if (rest.empty()) {
      hp.port = std::string(default_port);
    } else if (rest.front() == ':' && rest.size() > 1) {
      hp.port = std::string(rest.substr(1));
    } else {
      return Error::New("bad port");
    }
    return hp;
  }
  size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) {
    hp.host = std::string(s);
    hp.port = std::string(default_port);
  } else if (s.find(':') != colon) {  // a bare IPv6 address
    // Two or more colons cannot be host:port. In "::1" the first colon is at 0 and the last at 1,
    // so the whole text is the host; in "h:80" both searches find 1.
    hp.host = std::string(s);
    hp.port = std::string(default_port);
  } else {
    hp.host = std::string(s.substr(0, colon));
    hp.port = std::string(s.substr(colon + 1));
  }
  // Catches "host:" and ":80", where the split leaves one half empty.
  if (hp.host.empty() || hp.port.empty()) return Error::New("missing host or port");
  return hp;
}

// Changes s only on a match, so callers can try one prefix after another on the same view. A text
// shorter than the prefix just fails to match, since substr clamps the length.
bool consumePrefix(std::string_view& s, std::string_view prefix) {
  if (s.substr(0, prefix.size()) != prefix) return false;
  s.remove_prefix(prefix.size());
  return true;
}

Result<uint16_t> parsePort(const std::string& port) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // from_chars stops at the first non-digit without an error, so the end check is what refuses
  // "80x". "70000" fits an unsigned and is caught by the range check.
  if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) {
    return Error::New("bad port \"" + port + "\"");
  }
  return static_cast<uint16_t>(value);
}

// One element of an ipv4: or ipv6: list; the port is required there.
Result<Address> listedAddress(std::string_view text, bool v6) {
  // Without this check splitHostPort would take a bare "::1" as a host that has no port.
  if (v6 && (text.empty() || text.front() != '[')) return Error::New("IPv6 address without []");
  Result<HostPort> hp = splitHostPort(text, "");
  if (!hp.ok()) return hp.error();
  boost::system::error_code ec;
  asio::ip::address ip = asio::ip::make_address(hp->host, ec);
  if (ec || ip.is_v6() != v6) return Error::New("bad address \"" + std::string(text) + "\"");
  Result<uint16_t> port = parsePort(hp->port);
  if (!port.ok()) return port.error();
  return TcpAddress(asio::ip::tcp::endpoint(ip, *port));
}

Result<TargetSpec> addressList(std::string_view list, bool v6) {
  TargetSpec spec;
  while (true) {
    size_t comma = list.find(',');
    // On the last element comma is npos and substr takes all that is left. A trailing comma leaves
    // an empty element, which fails the whole list like any other bad one.
    Result<Address> a = listedAddress(list.substr(0, comma), v6);
    if (!a.ok()) return a.error();
    spec.addresses.push_back(std::move(*a));
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return spec;
}

Result<TargetSpec> unixSocket(std::string path, bool abstract) {
  if (path.empty()) return Error::New("empty unix socket path");
  TargetSpec spec;
  // Built before the zero byte goes in, so the display text stays printable.
  std::string text = (abstract ? "unix-abstract:" : "unix:") + path;
  // An abstract name is a path that starts with a zero byte.
  if (abstract) path.insert(path.begin(), '\0');
  // The leading zero byte of an abstract name counts here as well. The asio endpoint constructor
  // throws on a path this long, so the check turns that into an Error.
  if (path.size() >= sizeof(sockaddr_un::sun_path)) return Error::New("unix socket path too long");
  spec.addresses.push_back(Address{asio::local::stream_protocol::endpoint(path), std::move(text)});
  spec.authority = "localhost";  // as grpc sends for unix sockets
  return spec;
}

// host:port, possibly an IP address that needs no resolution.
Result<TargetSpec> named(std::string_view text, bool as_given) {
  Result<HostPort> hp = splitHostPort(text, "443");
  if (!hp.ok()) return hp.error();
  Result<uint16_t> port = parsePort(hp->port);
  if (!port.ok()) return port.error();
  TargetSpec spec;
  // "example.com" keeps its own spelling as authority, while "dns:example.com" becomes
  // "example.com:443". The proxied form below carries the port in both cases.
  spec.authority = as_given ? std::string(text) : hp->Authority();
  spec.proxied = hp->Authority();
  boost::system::error_code ec;
  asio::ip::address ip = asio::ip::make_address(hp->host, ec);
  // A literal address fills addresses and leaves name empty; anything else is kept as a name with
  // its port.
  if (!ec) {
    spec.addresses.push_back(TcpAddress(asio::ip::tcp::endpoint(ip, *port)));
  } else {
    spec.name = hp->host;
    spec.port = hp->port;
  }
  return spec;
}

}  // namespace

std::string HostPort::Authority() const {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

Address TcpAddress(const asio::ip::tcp::endpoint& endpoint) {
  HostPort hp{endpoint.address().to_string(), std::to_string(endpoint.port())};
  return Address{asio::generic::stream_protocol::endpoint(endpoint), hp.Authority()};
}

Result<TargetSpec> ParseTarget(std::string_view target) {
  std::string_view s = target;
  if (consumePrefix(s, "dns:")) {
    // "dns:///host:port", "dns://authority/host:port" or "dns:host:port".
    if (consumePrefix(s, "//")) {
      size_t slash = s.find('/');
      if (slash == std::string_view::npos) return Error::New("bad dns target");
      s.remove_prefix(slash + 1);
    }
    return named(s, false);
  }
  if (consumePrefix(s, "ipv4:")) return addressList(s, false);
  if (consumePrefix(s, "ipv6:")) return addressList(s, true);
  if (consumePrefix(s, "unix-abstract:")) return unixSocket(std::string(s), true);
  if (consumePrefix(s, "unix:")) {
    if (consumePrefix(s, "//")) {
      // Only an empty authority: "unix:///absolute/path".
      if (s.empty() || s.front() != '/') return Error::New("bad unix target");
    }
    return unixSocket(std::string(s), false);
  }
  return named(s, true);
}

Result<ProxyAddress> ParseProxy(std::string_view uri) {
  std::string_view s = uri;
  if (!consumePrefix(s, "http://")) return Error::New("unsupported proxy scheme");
  ProxyAddress p;
  // The last '@' splits, so a password may contain one: "u:p@x@h:80" gives userinfo "u:p@x" and
  // host "h".
  size_t at = s.rfind('@');
  if (at != std::string_view::npos) {
    p.userinfo = std::string(s.substr(0, at));
    s.remove_prefix(at + 1);
  }
  Result<HostPort> hp = splitHostPort(s, "80");
  if (!hp.ok()) return hp.error();
  p.at = std::move(*hp);
  return p;
}

}  // namespace morvalen::server_grpc

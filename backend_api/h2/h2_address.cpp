/*
 * Splits target and proxy strings into host and port by plain text search, without resolving names
 * or checking that a port is numeric. ParseTarget and ParseProxy strip their own prefixes and
 * leave the rest to splitHostPort, each with its own default port.
 */
#include "backend_api/h2/h2_address.h"

namespace morvalen::server_grpc {
namespace {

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
  // The last colon is also the first only when there is exactly one: "db:5000" is split, while
  // "::1" is taken whole as a host with the default port.
  size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) {
    hp.host = std::string(s);
    hp.port = std::string(default_port);
  } else if (s.find(':') != colon) {  // a bare IPv6 address
    hp.host = std::string(s);
    hp.port = std::string(default_port);
  } else {
    hp.host = std::string(s.substr(0, colon));
    hp.port = std::string(s.substr(colon + 1));
  }
  if (hp.host.empty() || hp.port.empty()) return Error::New("missing host or port");
  return hp;
}

// Leaves s untouched when the prefix does not match, so the forms can be tried in turn.
bool consumePrefix(std::string_view& s, std::string_view prefix) {
  if (s.substr(0, prefix.size()) != prefix) return false;
  s.remove_prefix(prefix.size());
  return true;
}

}  // namespace

std::string HostPort::Authority() const {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

Result<HostPort> ParseTarget(std::string_view target) {
  std::string_view s = target;
  if (consumePrefix(s, "dns:")) {
    // "dns:///host:port" or "dns://authority/host:port" or "dns:host:port".
    if (consumePrefix(s, "//")) {
      size_t slash = s.find('/');
      if (slash == std::string_view::npos) return Error::New("bad dns target");
      s.remove_prefix(slash + 1);
    }
  } else if (consumePrefix(s, "ipv4:") || consumePrefix(s, "ipv6:")) {
    s = s.substr(0, s.find(','));  // the first of a list
  }
  return splitHostPort(s, "443");
}

Result<ProxyAddress> ParseProxy(std::string_view uri) {
  std::string_view s = uri;
  if (!consumePrefix(s, "http://")) return Error::New("unsupported proxy scheme");
  ProxyAddress p;
  // The last '@' separates, so a password may contain one: "u:p@q@proxy:3128" gives the userinfo
  // "u:p@q".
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

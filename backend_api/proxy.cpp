#include "backend_api/proxy.h"

#include <arpa/inet.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "commons/ascii.h"

namespace morvalen::server_grpc {
namespace {

struct HostPort {
  std::string host;
  std::string port;
};

// host:port or [v6host]:port, with exactly the forms a URL authority allows.
std::optional<HostPort> splitHostPort(std::string_view s) {
  // Colons in a host are accepted only inside brackets: "[::1]:443" gives "::1" and "443". A colon
  // must directly follow the closing bracket, so "[::1]" alone is refused.
  if (!s.empty() && s.front() == '[') {
    size_t close = s.find(']');
    if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':') {
      return std::nullopt;
    }
    std::string_view port = s.substr(close + 2);
    if (port.find_first_of(":[]") != std::string_view::npos) return std::nullopt;
    return HostPort{std::string(s.substr(1, close - 1)), std::string(port)};
  }
  size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = s.substr(0, colon);
  // A colon left in the host means an unbracketed IPv6 address such as "::1", whose last group
  // would otherwise pass for a port. Refusing it lets add() read the whole entry as an address.
  if (host.find_first_of(":[]") != std::string_view::npos) return std::nullopt;
  std::string_view port = s.substr(colon + 1);
  if (port.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  // The port may be empty, as in "host:". ProxyForAddress refuses such a target, while an
  // exception entry then applies to any port.
  return HostPort{std::string(host), std::string(port)};
}

// An IP address as 16 bytes (IPv4 in its IPv4-mapped form), or nothing for a name.
std::optional<std::array<uint8_t, 16>> parseIP(const std::string& s) {
  std::array<uint8_t, 16> ip{};
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    ip[10] = ip[11] = 0xff;
    std::memcpy(ip.data() + 12, &v4, 4);
    return ip;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    std::memcpy(ip.data(), &v6, 16);
    return ip;
  }
  return std::nullopt;
}

bool isV4(const std::array<uint8_t, 16>& ip) {
  static constexpr std::array<uint8_t, 12> kMapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(ip.data(), kMapped.data(), kMapped.size()) == 0;
}

bool isLoopback(const std::array<uint8_t, 16>& ip) {
  if (isV4(ip)) return ip[12] == 127;
  static constexpr std::array<uint8_t, 16> kV6Loopback = {0, 0, 0, 0, 0, 0, 0, 0,
                                                          0, 0, 0, 0, 0, 0, 0, 1};
  return ip == kV6Loopback;
}

struct Cidr {
  std::array<uint8_t, 16> net;
  int bits;  // counted over the 16-byte form
  bool contains(const std::array<uint8_t, 16>& ip) const {
    // Compares bit by bit from the most significant one. With 104 bits, twelve mapped-prefix bytes
    // and the first IPv4 octet must agree, so a plain IPv6 address cannot fall into an IPv4 range.
    // The index stays within 16 bytes because parseCidr caps bits at 128.
    for (int i = 0; i < bits; ++i) {
      uint8_t mask = static_cast<uint8_t>(0x80 >> (i % 8));
      if ((net[i / 8] & mask) != (ip[i / 8] & mask)) return false;
    }
    return true;
  }
};

std::optional<Cidr> parseCidr(const std::string& s) {
  size_t slash = s.find('/');
  if (slash == std::string::npos) return std::nullopt;
  std::optional<std::array<uint8_t, 16>> ip = parseIP(s.substr(0, slash));
  std::string len = s.substr(slash + 1);
  // At most three digits reach atoi, so it cannot overflow, and signs or spaces are refused.
  if (!ip || len.empty() || len.size() > 3 || len.find_first_not_of("0123456789") != len.npos) {
    return std::nullopt;
  }
  int bits = std::atoi(len.c_str());
  bool v4 = s.substr(0, slash).find(':') == std::string::npos;
  if (bits > (v4 ? 32 : 128)) return std::nullopt;
  return Cidr{*ip, v4 ? bits + 96 : bits};
}

// The exceptions of a NO_PROXY list.
class Exceptions {
 public:
  explicit Exceptions(std::string_view list) {
    while (!list.empty()) {
      size_t comma = list.find(',');
      add(ascii::ToLower(ascii::TrimBlanks(list.substr(0, comma))));
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    }
  }

  bool matches(const std::string& host, const std::string& port) const {
    if (all_) return true;
    std::optional<std::array<uint8_t, 16>> ip = parseIP(host);
    if (ip) {
      for (const Cidr& c : cidrs_) {
        if (c.contains(*ip)) return true;
      }
      // Reached when no range held the address. An entry without a port covers every port of its
      // address.
      for (const auto& [want, want_port] : ips_) {
        if (want == *ip && (want_port.empty() || want_port == port)) return true;
      }
    }
    for (const Domain& d : domains_) {
      // The suffix keeps its leading dot so that a match starts at a label boundary:
      // ".example.com" matches "api.example.com" but not "badexample.com".
      bool hit = (host.size() >= d.suffix.size() &&
                  host.compare(host.size() - d.suffix.size(), d.suffix.size(), d.suffix) == 0) ||
                 (d.match_host && host == d.suffix.substr(1));
      if (hit && (d.port.empty() || d.port == port)) return true;
    }
    return false;
  }

 private:
  struct Domain {
    std::string suffix;  // with its leading dot
    std::string port;
    bool match_host;  // the bare name matches too, not only its subdomains
  };

  // Sorts one entry into the list that fits it, trying the narrowest syntax first: "*", a range,
  // an address, and finally a name. Whatever fits none of the earlier forms is kept as a name.
  void add(std::string entry) {
    if (entry.empty()) return;
    if (entry == "*") {
      all_ = true;
      return;
    }
    if (std::optional<Cidr> c = parseCidr(entry)) {
      cidrs_.push_back(*c);
      return;
    }
    std::string host = entry, port;
    if (std::optional<HostPort> hp = splitHostPort(entry)) {
      // An entry such as ":8080" names no host and is dropped.
      if (hp->host.empty()) return;
      host = hp->host;
      port = hp->port;
    }
    if (std::optional<std::array<uint8_t, 16>> ip = parseIP(host)) {
      ips_.emplace_back(*ip, port);
      return;
    }
    // "*.example.com" and ".example.com" both end up as ".example.com" for subdomains alone, while
    // "example.com" gets the dot added and match_host set, so it covers the bare name too.
    if (host.rfind("*.", 0) == 0) host.erase(0, 1);
    bool match_host = host.front() != '.';
    if (match_host) host = "." + host;
    domains_.push_back(Domain{host, port, match_host});
  }

  bool all_ = false;
  std::vector<Cidr> cidrs_;
  std::vector<std::pair<std::array<uint8_t, 16>, std::string>> ips_;
  std::vector<Domain> domains_;
};

std::string firstSet(const EnvLookup& env, const char* upper, const char* lower_name) {
  std::string v = env(upper);
  // A variable that is set but empty counts as unset, so the lower-case name is still consulted.
  return v.empty() ? env(lower_name) : v;
}

// The proxy variable's value as "http://[userinfo@]host:port": the tunnel speaks plain HTTP
// CONNECT to the proxy's host and port whatever scheme the variable names, as a web request's
// tunnel would.
std::string proxyURI(std::string value) {
  std::string scheme = "http";
  size_t sep = value.find("://");
  std::string rest = value;
  if (sep != std::string::npos) {
    std::string named = ascii::ToLower(value.substr(0, sep));
    if (named == "http" || named == "https" || named == "socks5") {
      scheme = named;
      rest = value.substr(sep + 3);
    }
  }
  std::string authority = rest.substr(0, rest.find_first_of("/?#"));
  size_t at = authority.rfind('@');
  std::string userinfo = at == std::string::npos ? "" : authority.substr(0, at + 1);
  std::string hostport = at == std::string::npos ? authority : authority.substr(at + 1);
  if (hostport.empty()) return "";
  if (!splitHostPort(hostport)) {
    hostport += scheme == "https" ? ":443" : scheme == "socks5" ? ":1080" : ":80";
  }
  return "http://" + userinfo + hostport;
}

}  // namespace

std::string ProxyForAddress(std::string_view address, const EnvLookup& env) {
  std::string proxy = firstSet(env, "HTTPS_PROXY", "https_proxy");
  if (proxy.empty()) return "";
  HostPort target;
  if (address.find(':') == std::string_view::npos) {
    target = HostPort{std::string(address), "443"};
  } else if (std::optional<HostPort> hp = splitHostPort(address);
             hp && !hp->port.empty() &&
             hp->port.find_first_not_of("0123456789") == std::string::npos) {
    target = *hp;
  } else {
    return "";  // not a host:port
  }
  target.host = ascii::ToLower(target.host);  // host names compare without letter case
  if (target.host == "localhost") return "";
  std::optional<std::array<uint8_t, 16>> ip = parseIP(target.host);
  if (ip && isLoopback(*ip)) return "";
  Exceptions exceptions(firstSet(env, "NO_PROXY", "no_proxy"));
  if (exceptions.matches(target.host, target.port)) return "";
  return proxyURI(proxy);
}

std::string ProxyForAddress(std::string_view address) {
  return ProxyForAddress(address, [](const char* name) {
    // getenv returns null for an unset variable, and a std::string must not be built from null.
    const char* v = std::getenv(name);
    return std::string(v ? v : "");
  });
}

}  // namespace morvalen::server_grpc

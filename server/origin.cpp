/*
 * Checks a request's Origin header against an allow-list. The checker keeps the list and passes
 * the header to OriginAllowed, which lower-cases and splits both sides, then compares them entry
 * by entry until one matches.
 */
#include "server/origin.h"

#include <optional>

#include "commons/ascii.h"

namespace morvalen::server {
namespace {

// Views into the text given to split, which must outlive them.
struct Parts {
  std::string_view scheme;
  std::string_view host;
  std::string_view port;  // empty when none
};

// The parts of "scheme://host[:port]", or nullopt when the text is no such origin.
std::optional<Parts> split(std::string_view origin) {
  auto sep = origin.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  Parts out;
  out.scheme = origin.substr(0, sep);
  std::string_view rest = origin.substr(sep + 3);
  if (rest.empty() || rest.find('/') != std::string_view::npos) return std::nullopt;
  // A bracketed IPv6 host holds colons of its own.
  auto colon = rest.rfind(':');
  // A ']' after the last colon means the colon is inside the brackets: "[::1]" has no port,
  // "[::1]:80" has port 80.
  if (colon != std::string_view::npos && rest.find(']', colon) == std::string_view::npos) {
    out.host = rest.substr(0, colon);
    out.port = rest.substr(colon + 1);
  } else {
    out.host = rest;
  }
  if (out.host.empty()) return std::nullopt;
  return out;
}

bool matches(const Parts& origin, const Parts& entry) {
  if (origin.scheme != entry.scheme || origin.port != entry.port) return false;
  if (entry.host.substr(0, 2) != "*.") return origin.host == entry.host;
  std::string_view domain = entry.host.substr(1);  // ".example.com"
  // The kept dot and the strict size test admit "a.example.com" but neither "example.com" nor
  // "badexample.com".
  return origin.host.size() > domain.size() &&
         origin.host.substr(origin.host.size() - domain.size()) == domain;
}

}  // namespace

bool OriginAllowed(std::string_view origin, const std::vector<std::string>& allowed) {
  const std::string folded = ascii::ToLower(origin);
  const std::optional<Parts> o = split(folded);
  // An origin of "null" has no "://" and is refused.
  if (!o) return false;
  for (const auto& entry : allowed) {
    const std::string e = ascii::ToLower(entry);
    const std::optional<Parts> p = split(e);
    // An entry that does not split is skipped.
    if (p && matches(*o, *p)) return true;
  }
  return false;
}

OnCheckOriginCallback AllowedOriginsChecker(std::vector<std::string> allowed) {
  return [allowed = std::move(allowed)](const http::ServerRequest& r) {
    auto it = r.message.find("Origin");
    if (it == r.message.end()) return true;
    return OriginAllowed(it->value(), allowed);
  };
}

}  // namespace morvalen::server

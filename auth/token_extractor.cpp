/*
 * Finds the token of a handshake by trying the Authorization header, the query string and the
 * configured cookie in turn. Each helper returns the first non-empty token of its source or
 * nullopt, so an empty value lets the search go on, first within the source and then to the next
 * one. The result is a copy that does not depend on the request's lifetime.
 */
#include "auth/token_extractor.h"

#include <boost/beast/http/field.hpp>

#include "commons/ascii.h"

namespace morvalen::auth {
namespace {

// A form-encoded query value: %XX and '+' for a blank.
std::string formDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Decodes in a single pass, so a '+' that comes from %2B is not turned into a blank. An
    // incomplete or invalid escape, such as "%4" or "%zz", is kept as it stands.
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && ascii::HexValue(s[i + 1]) >= 0 &&
               ascii::HexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(ascii::HexValue(s[i + 1]) * 16 + ascii::HexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::optional<std::string> fromHeader(const http::Request& request) {
  for (const auto& field : request.base()) {
    if (field.name() != boost::beast::http::field::authorization) continue;
    const std::string_view value = ascii::TrimBlanks(field.value());
    // The value is already trimmed, so a bare "Bearer" has six characters and is passed over, as
    // are other schemes.
    if (value.size() < 7 || !ascii::EqualsIgnoreCase(value.substr(0, 7), "bearer ")) continue;
    std::string_view token = ascii::TrimBlanks(value.substr(7));
    if (!token.empty()) return std::string(token);
  }
  return std::nullopt;
}

std::optional<std::string> fromQuery(std::string_view target) {
  const size_t q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(q + 1);
  // Without a '#', find returns npos and substr keeps the whole query.
  query = query.substr(0, query.find('#'));
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const size_t eq = pair.find('=');
    // The name is compared as written, before any decoding and with case, so "my_access_token"
    // does not match.
    if (eq != std::string_view::npos && pair.substr(0, eq) == "access_token") {
      std::string token = formDecode(pair.substr(eq + 1));
      if (!token.empty()) return token;
    }
    // Needed for the loop to end: npos + 1 wraps to 0, and the last pair would be read forever.
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

std::optional<std::string> fromCookie(const http::Request& request, std::string_view name) {
  for (const auto& field : request.base()) {
    if (field.name() != boost::beast::http::field::cookie) continue;
    std::string_view list = field.value();
    while (!list.empty()) {
      const size_t semi = list.find(';');
      const std::string_view pair = ascii::TrimBlanks(list.substr(0, semi));
      const size_t eq = pair.find('=');
      // Cookie names are compared with case; blanks around the name and the value do not count.
      if (eq != std::string_view::npos && ascii::TrimBlanks(pair.substr(0, eq)) == name) {
        std::string_view value = ascii::TrimBlanks(pair.substr(eq + 1));
        // The size check keeps a lone quote from counting as both the opening and the closing one.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
          value = value.substr(1, value.size() - 2);
        }
        if (!value.empty()) return std::string(value);
      }
      if (semi == std::string_view::npos) break;
      list.remove_prefix(semi + 1);
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<Token> ExtractToken(const http::Request& request, std::string_view cookie) {
  if (std::optional<std::string> t = fromHeader(request)) {
    return Token{std::move(*t), TokenSource::kHeader};
  }
  if (std::optional<std::string> t = fromQuery(request.target())) {
    return Token{std::move(*t), TokenSource::kQuery};
  }
  // An empty name would otherwise match a cookie pair that has nothing before its '='.
  if (!cookie.empty()) {
    if (std::optional<std::string> t = fromCookie(request, cookie)) {
      return Token{std::move(*t), TokenSource::kCookie};
    }
  }
  return std::nullopt;
}

}  // namespace morvalen::auth

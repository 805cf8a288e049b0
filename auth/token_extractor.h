// Where a handshake may carry its token, first found wins: the Authorization header's Bearer
// credentials, the upgrade URL's `access_token` query parameter (browsers cannot set headers on a
// WebSocket), then the cookie named in the configuration.
//
//   std::optional<Token> token = ExtractToken(request.message, "session");
//
// Thread-safety: a pure function.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "commons/http/http.h"

namespace morvalen::auth {

enum class TokenSource { kHeader, kQuery, kCookie };

struct Token {
  std::string text;
  TokenSource source;
};

// `cookie`: the cookie's name; empty: cookies are not looked at. An empty value counts as none.
std::optional<Token> ExtractToken(const http::Request& request, std::string_view cookie);

}  // namespace morvalen::auth

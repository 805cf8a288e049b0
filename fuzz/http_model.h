// What the gateway's HTTP side must answer to a stream of request bytes, worked out apart from
// the server's code: requests are split as the HTTP parser splits them, and each one is answered
// by path (the WebSocket endpoint "/rpc", the test handler "/x", or 404), with the handshake rules
// of the upgrade and the origin allow-list applied here on their own.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace morvalen::fuzz {

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;

// The body of the test handler's answer.
std::string EchoBody(const HttpRequest& request);

struct ExpectedAnswer {
  int status = 0;
  unsigned version = 11;
  bool head = false;        // answers a HEAD request: no body follows the header
  bool check_body = false;  // the body is known exactly
  std::string body;
  std::string accept;       // 101: the Sec-WebSocket-Accept value
  bool early_data = false;  // 101: the peer sent more bytes right after the request
  // A header that cannot be read (malformed, or longer than the limit). The HTTP parser finds
  // the fault when it sees the header in one piece; when the header arrives in parts it may stop
  // at the limit first (431 rather than 400), or wait for an end of header that never comes, or
  // that it has passed, and meet the end of the stream instead (no answer at all).
  bool header_fault = false;
};

// The answers to `input`, in order; the connection ends after the last one.
std::vector<ExpectedAnswer> ModelHttp(std::string_view input,
                                      const std::vector<std::string>& allowed_origins);

// The upgrade's checks in their order: 0 when the handshake passes, else the status of the
// refusal, with its reason.
int ModelHandshake(const HttpRequest& request, const std::vector<std::string>& allowed_origins,
                   std::string* reason);

// The percent-decoded path of a request target (origin-form or absolute-form), without query.
std::string ModelPath(std::string_view target);

}  // namespace morvalen::fuzz

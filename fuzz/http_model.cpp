/*
 * Predicts the gateway's answers to a byte stream. ModelHttp parses one request after another from
 * the input, reduces each target to a path with ModelPath and picks the answer by that path; for
 * the upgrade endpoint ModelHandshake decides between 101 and a refusal. The prediction stops at
 * the first request that cannot be parsed, is cut short, upgrades the connection or does not keep
 * it alive. Nothing is kept between calls, so the same input and origins give the same answers.
 */
#include "fuzz/http_model.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include "commons/ascii.h"
#include "websocket/accept.h"

namespace morvalen::fuzz {
namespace {

namespace bhttp = boost::beast::http;

// The server's parser limits: generous headers (431 past them) and bodies up to 1 MiB (413).
constexpr size_t kHeaderLimit = 64 * 1024;
constexpr uint64_t kBodyLimit = 1024 * 1024;

// Whether any header line named `name` lists `token`, both compared without letter case.
bool HasToken(const HttpRequest& request, std::string_view name, std::string_view token) {
  // Repeated header lines are searched one by one, and each is split at its commas: "keep-alive,
  // Upgrade" lists upgrade once the blanks are trimmed. The match is on whole items, so "upgrades"
  // does not count.
  const std::string want = ascii::ToLower(token);
  for (const auto& field : request) {
    if (ascii::ToLower(field.name_string()) != ascii::ToLower(name)) continue;
    std::string_view rest = field.value();
    for (;;) {
      const size_t comma = rest.find(',');
      if (ascii::ToLower(ascii::TrimBlanks(rest.substr(0, comma))) == want) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

// Returns the first header line of that name, or null. The pointer refers into the request and is
// valid only as long as the request is.
const bhttp::fields::value_type* First(const HttpRequest& request, std::string_view name) {
  for (const auto& field : request) {
    if (ascii::ToLower(field.name_string()) == ascii::ToLower(name)) return &field;
  }
  return nullptr;
}

struct Origin {
  std::string scheme, host, port;
};

// scheme://host[:port] with nothing after it; a bracketed IPv6 host keeps its colons.
bool SplitOrigin(const std::string& text, Origin* out) {
  const size_t sep = text.find("://");
  if (sep == std::string::npos || sep == 0) return false;
  out->scheme = text.substr(0, sep);
  const std::string rest = text.substr(sep + 3);
  if (rest.empty() || rest.find('/') != std::string::npos) return false;
  const size_t colon = rest.rfind(':');
  if (colon != std::string::npos && rest.find(']', colon) == std::string::npos) {
    out->host = rest.substr(0, colon);
    out->port = rest.substr(colon + 1);
  } else {
    out->host = rest;
  }
  return !out->host.empty();
}

bool OriginListed(std::string_view value, const std::vector<std::string>& allowed) {
  Origin origin;
  if (!SplitOrigin(ascii::ToLower(value), &origin)) return false;
  for (const auto& entry : allowed) {
    Origin e;
    if (!SplitOrigin(ascii::ToLower(entry), &e)) continue;
    if (e.scheme != origin.scheme || e.port != origin.port) continue;
    if (e.host.rfind("*.", 0) == 0) {
      // The dot stays in the suffix, and the host must be longer than it: "*.example.org" covers
      // "a.example.org" and "a.b.example.org", but neither "example.org" nor "badexample.org".
      const std::string domain = e.host.substr(1);
      if (origin.host.size() > domain.size() &&
          origin.host.compare(origin.host.size() - domain.size(), domain.size(), domain) == 0) {
        return true;
      }
    } else if (e.host == origin.host) {
      return true;
    }
  }
  return false;
}

// Returns -1 for a character that is not a hex digit, which ModelPath uses to tell a real escape
// from a stray '%'.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Builds an answer whose body and version are to be compared exactly, unlike the bare
// ExpectedAnswer used for parse errors.
ExpectedAnswer Fixed(int status, unsigned version, bool head, std::string body) {
  ExpectedAnswer answer;
  answer.status = status;
  answer.version = version;
  answer.head = head;
  answer.check_body = true;
  answer.body = std::move(body);
  return answer;
}

}  // namespace

// A POST with a 3-byte body gives "x POST 3" and a newline.
std::string EchoBody(const HttpRequest& request) {
  return "x " + std::string(request.method_string()) + " " + std::to_string(request.body().size()) +
         "\n";
}

std::string ModelPath(std::string_view target) {
  if (!target.empty() && target[0] != '/') {
    const size_t scheme = target.find("://");
    if (scheme != std::string_view::npos) {
      const size_t path = target.find('/', scheme + 3);
      target = path == std::string_view::npos ? std::string_view("/") : target.substr(path);
    }
  }
  // The query is cut off before decoding, so an escaped "%3F" remains part of the path.
  target = target.substr(0, target.find_first_of("?#"));
  std::string out;
  for (size_t i = 0; i < target.size(); ++i) {
    // "/%72pc" becomes "/rpc", since 7 * 16 + 2 is 114, the letter r. A broken or cut-off escape
    // is copied literally, and decoded text is not decoded again: "%2541" gives "%41".
    if (target[i] == '%' && i + 2 < target.size() && HexDigit(target[i + 1]) >= 0 &&
        HexDigit(target[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexDigit(target[i + 1]) * 16 + HexDigit(target[i + 2])));
      i += 2;
    } else {
      out.push_back(target[i]);
    }
  }
  return out;
}

int ModelHandshake(const HttpRequest& request, const std::vector<std::string>& allowed_origins,
                   std::string* reason) {
  if (request.method_string() != "GET") {
    *reason = "websocket: not a websocket handshake: request method is not GET";
    return 405;
  }
  if (!HasToken(request, "Connection", "upgrade")) {
    *reason =
        "websocket: not a websocket handshake: 'upgrade' token not found in 'Connection' header";
    return 400;
  }
  if (!HasToken(request, "Upgrade", "websocket")) {
    *reason =
        "websocket: not a websocket handshake: 'websocket' token not found in 'Upgrade' header";
    return 400;
  }
  if (!HasToken(request, "Sec-Websocket-Version", "13")) {
    *reason = "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header";
    return 400;
  }
  // A request without Origin passes, and an empty allow-list admits any origin. This check
  // precedes the key's, so a request failing both is refused for its origin.
  const auto* origin = First(request, "Origin");
  if (!allowed_origins.empty() && origin != nullptr &&
      !OriginListed(origin->value(), allowed_origins)) {
    *reason = "websocket: 'Origin' header value not allowed";
    return 403;
  }
  const auto* key = First(request, "Sec-Websocket-Key");
  if (key == nullptr || key->value().empty()) {
    *reason =
        "websocket: not a websocket handshake: `Sec-Websocket-Key' header is missing or blank";
    return 400;
  }
  return 0;
}

std::vector<ExpectedAnswer> ModelHttp(std::string_view input,
                                      const std::vector<std::string>& allowed_origins) {
  std::vector<ExpectedAnswer> answers;
  size_t pos = 0;
  while (pos < input.size()) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kBodyLimit);
    // Without eager parsing the parser would stop after the header, and the body would need
    // further calls.
    parser.eager(true);
    boost::system::error_code ec;
    // The peer's stream ends where the input does.
    while (!parser.is_done() && !ec) {
      const size_t used =
          pos < input.size()
              ? parser.put(boost::asio::buffer(input.data() + pos, input.size() - pos), ec)
              : 0;
      pos += used;
      if (ec == bhttp::error::need_more) ec = {};
      // Nothing consumed means that the parser can go no further with the remaining input, so it
      // is told that the stream ended. That completes the message or turns it into an error, which
      // also ends the loop.
      if (!ec && used == 0) {
        parser.put_eof(ec);
        if (!ec && !parser.is_done()) ec = bhttp::error::partial_message;
      }
    }
    // A clean end between requests and a request cut off midway both end the connection without
    // another answer.
    if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) break;
    if (ec) {
      const int status = ec == bhttp::error::header_limit ? 431
                         : ec == bhttp::error::body_limit ? 413
                                                          : 400;
      ExpectedAnswer answer;
      answer.status = status;
      // A 400 for a fault in the body, after a complete header, is not marked and so must be
      // matched exactly.
      answer.header_fault = (status == 400 || status == 431) && !parser.is_header_done();
      answers.push_back(answer);
      break;
    }
    const HttpRequest request = parser.release();
    const unsigned version = request.version();
    const bool head = request.method() == bhttp::verb::head;
    const std::string path = ModelPath(request.target());
    if (path == "/rpc") {
      std::string reason;
      // Only zero or nonzero matters here: a refusal goes out as 503 whatever status
      // ModelHandshake returned, with its reason in the body. Zero also guarantees that the key
      // header is present.
      if (ModelHandshake(request, allowed_origins, &reason) == 0) {
        ExpectedAnswer answer;
        answer.status = 101;
        // The key's hash is the gateway's own, checked against known vectors where it lives; the
        // model decides which header it must come from.
        answer.accept = websocket::ComputeAcceptKey(First(request, "Sec-Websocket-Key")->value());
        // Bytes after the upgrade are no longer HTTP, so they are noted rather than parsed as
        // another request.
        answer.early_data = pos < input.size();
        answers.push_back(answer);
        break;
      }
      answers.push_back(Fixed(503, version, head, "Websocket Error: " + reason + "\n"));
    } else if (path == "/x") {
      answers.push_back(Fixed(200, version, head, EchoBody(request)));
    } else {
      answers.push_back(Fixed(404, version, head, "404 page not found\n"));
    }
    // A refused upgrade or a 404 does not by itself end the connection; the next request is read
    // if this one allows keep-alive.
    if (!request.keep_alive()) break;
  }
  return answers;
}

}  // namespace morvalen::fuzz

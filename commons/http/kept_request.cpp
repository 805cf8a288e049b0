#include "commons/http/kept_request.h"

#include <limits>

#include <boost/beast/http/parser.hpp>

namespace morvalen::http {

namespace bhttp = boost::beast::http;

namespace {

// The header as it goes on the wire, written straight into the block: Beast writes a header
// through an ostream, which costs every upgrade a stream and a copy of its text.
std::string headerThenBody(const Request& message) {
  const auto& header = message.base();
  size_t size = message.method_string().size() + message.target().size() + 16;
  for (const auto& field : header) size += field.name_string().size() + field.value().size() + 4;
  std::string text;
  text.reserve(size + message.body().size());
  text.append(message.method_string()).append(" ").append(message.target()).append(" HTTP/");
  text.append({static_cast<char>('0' + message.version() / 10), '.',
               static_cast<char>('0' + message.version() % 10)});
  text.append("\r\n");
  for (const auto& field : header) {
    text.append(field.name_string()).append(": ").append(field.value()).append("\r\n");
  }
  return text.append("\r\n");
}

}  // namespace

KeptRequest::KeptRequest(const ServerRequest& request)
    : text_(headerThenBody(request.message)), remote_(request.remote), local_(request.local) {
  header_size_ = text_.size();
  text_ += request.message.body();
}

// The header was written from a parsed one, so it parses again; the body is set apart, as the
// header may announce it chunked.
RequestPtr KeptRequest::Expand() const {
  bhttp::request_parser<bhttp::string_body> parser;
  parser.header_limit(std::numeric_limits<std::uint32_t>::max());
  parser.skip(true);
  boost::system::error_code ec;
  parser.put(boost::asio::buffer(text_.data(), header_size_), ec);
  Request message = parser.release();
  message.body().assign(text_, header_size_);
  return std::make_shared<ServerRequest>(ServerRequest{std::move(message), remote_, local_});
}

}  // namespace morvalen::http

#include "commons/http/kept_request.h"

#include <limits>
#include <sstream>

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/write.hpp>

namespace morvalen::http {

namespace bhttp = boost::beast::http;

KeptRequest::KeptRequest(const ServerRequest& request)
    : remote_(request.remote), local_(request.local) {
  std::ostringstream header;
  header << request.message.base();
  text_ = std::move(header).str();
  header_size_ = text_.size();
  text_ += request.message.body();
  text_.shrink_to_fit();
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

// A plain HTTP/1.1 client for the tests: one request on a fresh connection to 127.0.0.1.
#pragma once

#include <cstdint>
#include <string>

#include <boost/beast/http/verb.hpp>

namespace morvalen::admin::testing {

struct HttpAnswer {
  int status = 0;  // 0 when the request could not be made
  std::string content_type;
  std::string content_length;
  std::string body;
  std::string error;
};

HttpAnswer HttpRequest(uint16_t port, const std::string& target,
                       boost::beast::http::verb method = boost::beast::http::verb::get);

}  // namespace morvalen::admin::testing

/*
 * Makes one blocking HTTP exchange on its own io_context and socket, and turns a failure into text
 * in `error` with `status` left at 0. Each step hands its error code to the next check, so nothing
 * throws on a network error.
 */
#include "admin/tests/http_get.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

namespace morvalen::admin::testing {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

HttpAnswer HttpRequest(uint16_t port, const std::string& target, bhttp::verb method) {
  HttpAnswer answer;
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  if (ec) {
    answer.error = "connect: " + ec.message();
    return answer;
  }
  bhttp::request<bhttp::empty_body> request(method, target, 11);
  request.set(bhttp::field::host, "127.0.0.1:" + std::to_string(port));
  request.set(bhttp::field::connection, "close");
  bhttp::write(socket, request, ec);
  boost::beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  // 64 MiB, above Beast's default limit for responses, so a long scrape is not cut off with an
  // error.
  parser.body_limit(64 * 1024 * 1024);
  // A HEAD answer announces a body that does not follow.
  if (method == bhttp::verb::head) parser.skip(true);
  // A failed write skips the read, which would otherwise overwrite `ec` and lose the first error.
  if (!ec) bhttp::read(socket, buffer, parser, ec);
  if (ec) {
    answer.error = "exchange: " + ec.message();
    return answer;
  }
  const auto& response = parser.get();
  // Set only after a complete exchange, so a nonzero status also means the body was read whole.
  answer.status = static_cast<int>(response.result_int());
  answer.content_type = std::string(response[bhttp::field::content_type]);
  answer.content_length = std::string(response[bhttp::field::content_length]);
  answer.body = response.body();
  return answer;
}

}  // namespace morvalen::admin::testing

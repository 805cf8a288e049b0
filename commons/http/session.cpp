/*
 * Serves one connection in a single coroutine that loops over read, dispatch and write, so one
 * request is in hand at a time and pipelined ones wait in the buffer. The buffer and the
 * Registration live as long as the connection, while the parser, request and Exchange are made
 * anew for each request. The Registration tells a drain whether the connection may be cancelled,
 * and the loop itself checks for a drain before each read and after each handler.
 */
#include "commons/http/session.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "commons/fault.h"

namespace morvalen::http {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;

// Browsers send large cookies; past this the request is answered with 431.
constexpr size_t kHeaderLimit = 64 * 1024;
constexpr uint64_t kBodyLimit = 1024 * 1024;
constexpr int kKeepAliveSeconds = 180;

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// The results are ignored: a refused option does not stop the connection. With 180 seconds for
// both times, a silent peer is first probed after 180 seconds and then every 180 seconds.
void setKeepAlive(tcp::socket& socket) {
  int fd = socket.native_handle();
  int on = 1;
  int period = kKeepAliveSeconds;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &period, sizeof period);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &period, sizeof period);
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

tcp::endpoint plainEndpoint(const tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return {asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()), endpoint.port()};
  }
  return endpoint;
}

// Answers a request that could not be read, then the connection ends.
Task<void> refuse(tcp::socket& socket, Status status, std::string_view body) {
  Response response;
  PlainTextResponse(response, status, body);
  response.keep_alive(false);
  response.prepare_payload();
  co_await bhttp::async_write(socket, response, kNoThrow);
}

// A peer that is gone, or a socket closed here, is owed no answer.
bool isPeerGone(const boost::system::error_code& ec) {
  const Fault fault = Classify(ec);
  return fault == Fault::kEnded || fault == Fault::kCancelled;
}

void closeSocket(tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

}  // namespace

Task<void> ServeConnection(tcp::socket socket, const HandlerTable& table, unsigned io_thread,
                           OpenConnections* connections) {
  setKeepAlive(socket);
  boost::system::error_code ec;
  const tcp::endpoint remote = plainEndpoint(socket.remote_endpoint(ec));
  const tcp::endpoint local = plainEndpoint(socket.local_endpoint(ec));
  boost::beast::flat_buffer buffer;
  // Holds pointers to the socket and the buffer. Being declared after both, it is destroyed first
  // and leaves the set while they still exist.
  OpenConnections::Registration registration(connections, socket, buffer);
  for (;;) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kBodyLimit);
    registration.MarkIdle(parser);
    // Catches a drain that began before this connection registered, or while the last answer was
    // being written and keep_alive had already been decided. Bytes left in the buffer are a
    // request on its way, which is still read and answered.
    if (registration.draining() && buffer.size() == 0) {
      closeSocket(socket);
      co_return;
    }
    // A read cancelled by a drain comes back as an error that isPeerGone accepts, so the socket
    // closes without an answer.
    auto [read_ec, bytes] = co_await bhttp::async_read(socket, buffer, parser, kNoThrow);
    if (read_ec) {
      if (read_ec == bhttp::error::header_limit) {
        co_await refuse(socket, Status::request_header_fields_too_large,
                        "431 Request Header Fields Too Large");
      } else if (read_ec == bhttp::error::body_limit) {
        co_await refuse(socket, Status::payload_too_large, "413 Request Entity Too Large");
      } else if (!isPeerGone(read_ec)) {
        co_await refuse(socket, Status::bad_request, "400 Bad Request");
      }
      closeSocket(socket);
      co_return;
    }
    // From here a drain leaves the socket alone, and the set drops its pointer to the parser
    // before the message is released from it.
    registration.MarkBusy();
    auto request = std::make_shared<ServerRequest>(ServerRequest{parser.release(), remote, local});
    const unsigned version = request->message.version();
    const bool head = request->message.method() == bhttp::verb::head;
    Exchange exchange(request, socket, buffer, io_thread);
    if (const Handler* handler = table.Find(request->message.target())) {
      co_await (*handler)(exchange);
      if (exchange.taken_over()) co_return;
    } else {
      PlainTextResponse(exchange.response(), Status::not_found, "404 page not found\n");
    }
    // Read after the handler: a drain that began while it ran makes this the last answer.
    const bool keep_alive = request->message.keep_alive() && !registration.draining();
    Response& response = exchange.response();
    response.version(version);
    response.keep_alive(keep_alive);
    response.prepare_payload();
    if (head) {
      // A HEAD answer tells the body's length and carries no body.
      const auto length = response.body().size();
      // The length is taken before the body is cleared and set after it: for "hi /hello" the
      // header says 9 and no body byte follows.
      response.body().clear();
      response.content_length(length);
    }
    auto [write_ec, written] = co_await bhttp::async_write(socket, response, kNoThrow);
    if (write_ec || !keep_alive) {
      closeSocket(socket);
      co_return;
    }
  }
}

}  // namespace morvalen::http

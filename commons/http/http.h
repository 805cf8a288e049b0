// The HTTP/1.x server: a table of exact-path handlers served on a TCP address (listener.h) with
// one io_context per I/O thread and accepted connections dealt out round-robin. Each connection is
// one coroutine; a handler may take the connection over (the WebSocket upgrade).
//
//   http::HandlerTable table;
//   table.Handle("/hello", [](http::Exchange& ex) -> Task<> {
//     ex.response().body() = "hi";
//     co_return;
//   });
//   http::Listener listener(table);
//   if (Error err = listener.Listen("127.0.0.1:8080"); err.ok()) err = listener.Serve();
//
// Thread-safety: the handler table is written during start-up only and read without locks
// afterwards. An Exchange belongs to its connection's coroutine.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "commons/async.h"
#include "commons/error.h"

namespace morvalen::http {

using Request = boost::beast::http::request<boost::beast::http::string_body>;
using Response = boost::beast::http::response<boost::beast::http::string_body>;
using Status = boost::beast::http::status;

// A request as it arrived, with the peer it came from. IPv4-mapped IPv6 peers are given as IPv4.
struct ServerRequest {
  Request message;
  boost::asio::ip::tcp::endpoint remote;
  boost::asio::ip::tcp::endpoint local;
};
using RequestPtr = std::shared_ptr<const ServerRequest>;

// One request being answered. The handler fills response() (status 200 and an empty body to
// start with), or takes the connection over, after which nothing more is written by the server.
class Exchange {
 public:
  Exchange(RequestPtr request, boost::asio::ip::tcp::socket& socket,
           boost::beast::flat_buffer& buffer, unsigned io_thread = 0)
      : request_(std::move(request)), socket_(socket), buffer_(buffer), io_thread_(io_thread) {}

  const ServerRequest& request() const { return *request_; }
  // Which of the listener's I/O threads serves the connection (Listener::Context(index)): what
  // start-up made for that thread is found by it.
  unsigned io_thread() const { return io_thread_; }
  const RequestPtr& shared_request() const { return request_; }
  Response& response() { return response_; }

  // The connection as handed to a handler that takes it over: the socket, and the bytes the server
  // had already read past this request (a client that sent data before its upgrade was answered).
  struct TakenOver {
    boost::asio::ip::tcp::socket socket;
    std::string leftover;
  };
  TakenOver TakeOver();
  bool taken_over() const { return taken_over_; }

 private:
  RequestPtr request_;
  boost::asio::ip::tcp::socket& socket_;
  boost::beast::flat_buffer& buffer_;
  Response response_;
  const unsigned io_thread_;
  bool taken_over_ = false;
};

using Handler = std::function<Task<void>(Exchange&)>;

class HandlerTable {
 public:
  // Registers `handler` for exactly `path` (no prefix matching); a later registration wins.
  void Handle(std::string path, Handler handler);
  // The handler for the percent-decoded path of a request target, or nullptr.
  const Handler* Find(std::string_view target) const;

 private:
  std::map<std::string, Handler, std::less<>> handlers_;
};

// The path of a request target (origin-form or absolute-form), percent-decoded, without query.
std::string RequestPath(std::string_view target);

// True for peers on this machine in the sense of the diagnostic pages: 127.0.0.1 and ::1.
bool IsLocalPeer(const boost::asio::ip::address& address);

// Writes a plain-text answer with the given status, as error answers are written.
void PlainTextResponse(Response& response, Status status, std::string_view body);

}  // namespace morvalen::http

// cpp-echo: the C++ floor under the gateway's CPU per request. The same HTTP listener and
// WebSocket layer, one io_context per core, each connection one coroutine that writes every
// message back as it came: no JSON, no backend.
#include <fstream>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <nlohmann/json.hpp>

#include "commons/http/http.h"
#include "commons/http/listener.h"
#include "commons/log/log.h"
#include "websocket/accept.h"
#include "websocket/connection.h"

namespace {

namespace asio = boost::asio;
using namespace morvalen;

// server.Addr of config.json in the working directory, as the gateways take it.
std::string ListenAddress() {
  std::ifstream file("config.json");
  nlohmann::json config = nlohmann::json::parse(file, nullptr, false);
  if (config.is_discarded() || !config.contains("server")) return {};
  return config["server"].value("Addr", std::string());
}

Task<void> Echo(std::shared_ptr<websocket::Connection> conn) {
  conn->SetReadLimit(1 << 20);
  for (;;) {
    Result<websocket::NextMessage> next = co_await conn->NextReader();
    if (!next.ok()) break;
    if (Error err = co_await conn->WriteMessage(next->type, next->reader.data); !err.ok()) break;
  }
  static_cast<void>(conn->Close());
}

// Only what a well-formed client sends is looked at: this is a benchmark peer, not a server.
Task<void> Upgrade(http::Exchange& ex) {
  const http::Request& request = ex.request().message;
  const auto key = request["Sec-WebSocket-Key"];
  if (!boost::beast::iequals(request[boost::beast::http::field::upgrade], "websocket") ||
      key.empty()) {
    http::PlainTextResponse(ex.response(), http::Status::bad_request,
                            "not a websocket handshake\n");
    co_return;
  }
  const std::string answer =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " +
      websocket::ComputeAcceptKey(std::string_view(key.data(), key.size())) + "\r\n\r\n";
  http::Exchange::TakenOver taken = ex.TakeOver();
  auto [ec, n] = co_await asio::async_write(taken.socket, asio::buffer(answer),
                                            asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  co_await Echo(websocket::NewConnection(std::move(taken.socket), 4096, 4096));
}

}  // namespace

int main() {
  const std::string addr = ListenAddress();
  if (addr.empty()) log::Fatalln("Config error: no server.Addr in config.json");
  http::HandlerTable table;
  table.Handle("/rpc", Upgrade);
  http::Listener listener(table);
  if (Error err = listener.Listen(addr); !err.ok()) log::Fatalln(err.Text());
  log::Println("cpp-echo listening on " + addr);
  if (Error err = listener.Serve(); !err.ok()) log::Fatalln(err.Text());
  return 0;
}

#include "server/server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "backend_api/client.h"
#include "backend_api/client_conn.h"
#include "commons/log/log.h"
#include "config/config.h"
#include "pool/grpc/service.h"
#include "server/client.h"
#include "websocket/accept.h"

namespace morvalen::server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;

constexpr int64_t kPoolInitialCapacity = 1;
constexpr int64_t kPoolMaxCapacity = 5;

bool equalsFolded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// True when any line of the header holds `token` in its comma-separated list.
bool headerHasToken(const http::Request& request, std::string_view name, std::string_view token) {
  for (const auto& field : request.base()) {
    if (!equalsFolded(field.name_string(), name)) continue;
    std::string_view list = field.value();
    while (!list.empty()) {
      auto comma = list.find(',');
      if (equalsFolded(trimBlanks(list.substr(0, comma)), token)) return true;
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  }
  return false;
}

std::string_view headerValue(const http::Request& request, std::string_view name) {
  for (const auto& field : request.base()) {
    if (equalsFolded(field.name_string(), name)) return field.value();
  }
  return {};
}

Result<pool::grpc::Connection> dialBackend() {
  const config::Config* cfg = config::GetConfig();
  if (cfg == nullptr) return Error::New("configuration is not loaded");
  auto conn = server_grpc::Dial(cfg->GRpc.Addr);
  if (!conn.ok()) return conn.error();
  return pool::grpc::Connection(std::move(conn.value()));
}

Result<pool::ClientValue> wrapBackendClient(pool::grpc::Connection conn) {
  return pool::ClientValue(server_grpc::NewMorvalenApiServerClient(std::move(conn)));
}

std::string switchingProtocols(std::string_view key, const http::Response& extra) {
  std::string out =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: ";
  out += websocket::ComputeAcceptKey(key);
  out += "\r\n";
  for (const auto& field : extra.base()) {
    out.append(field.name_string()).append(": ").append(field.value()).append("\r\n");
  }
  out += "\r\n";
  return out;
}

}  // namespace

int CheckHandshake(const http::ServerRequest& r, const OnCheckOriginCallback& checkOrigin,
                   std::string* reason) {
  const http::Request& request = r.message;
  if (request.method() != beast::http::verb::get) {
    *reason = "websocket: not a websocket handshake: request method is not GET";
    return 405;
  }
  if (!headerHasToken(request, "Connection", "upgrade")) {
    *reason =
        "websocket: not a websocket handshake: 'upgrade' token not found in 'Connection' header";
    return 400;
  }
  if (!headerHasToken(request, "Upgrade", "websocket")) {
    *reason =
        "websocket: not a websocket handshake: 'websocket' token not found in 'Upgrade' header";
    return 400;
  }
  if (!headerHasToken(request, "Sec-Websocket-Version", "13")) {
    *reason = "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header";
    return 400;
  }
  if (!checkOrigin(r)) {
    *reason = "websocket: 'Origin' header value not allowed";
    return 403;
  }
  if (headerValue(request, "Sec-Websocket-Key").empty()) {
    *reason =
        "websocket: not a websocket handshake: `Sec-Websocket-Key' header is missing or blank";
    return 400;
  }
  return 0;
}

server::server(std::shared_ptr<Options> options) : options(std::move(options)) {
  clients.reserve(100);
}

std::shared_ptr<Server> New(std::shared_ptr<Options> options) {
  return NewWithCreators(std::move(options), wrapBackendClient, dialBackend);
}

std::shared_ptr<Server> NewWithCreators(std::shared_ptr<Options> options,
                                        pool::grpc::ClientCreator clientCreator,
                                        pool::grpc::ConnectionCreator connectionCreator) {
  if (!options) options = std::make_shared<Options>();
  options->Validate();
  auto s = std::make_shared<server>(std::move(options));
  auto [created, err] = pool::grpc::New(kPoolInitialCapacity, kPoolMaxCapacity,
                                        std::move(clientCreator), std::move(connectionCreator));
  if (!err.ok()) log::Fatal(err.Text());
  s->grpcPool = std::move(created);
  return s;
}

http::Handler server::HTTPHandler() {
  struct UpgradeConfig {
    int64_t readBufferSize;
    int64_t writeBufferSize;
    OnErrorCallback onError;
    OnCheckOriginCallback onCheckOrigin;
  };
  auto upgrade = std::make_shared<UpgradeConfig>(UpgradeConfig{
      options->ReadBufferSize, options->WriteBufferSize, options->OnError, options->OnCheckOrigin});
  return [this, upgrade](http::Exchange& ex) -> Task<void> {
    const http::ServerRequest& request = ex.request();
    std::string reason;
    int status = CheckHandshake(request, upgrade->onCheckOrigin, &reason);
    if (status == 0 && ex.response().base().count("Sec-Websocket-Extensions") > 0) {
      status = 500;
      reason = "websocket: application specific 'Sec-Websocket-Extensions' headers are unsupported";
    }
    if (status != 0) {
      upgrade->onError(ex.response(), request, status, Error::New(reason));
      http::PlainTextResponse(ex.response(), http::Status::service_unavailable,
                              "Websocket Error: " + reason + "\n");
      co_return;
    }
    std::string early;
    auto socket = ex.TakeOver(&early);
    boost::system::error_code ignored;
    if (!early.empty()) {
      // "websocket: client sent data before handshake is complete"
      socket.close(ignored);
      co_return;
    }
    std::string answer =
        switchingProtocols(headerValue(request.message, "Sec-Websocket-Key"), ex.response());
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(answer),
                                              asio::as_tuple(asio::use_awaitable));
    if (ec) {
      socket.close(ignored);
      co_return;
    }
    auto conn = NewConnection(std::move(socket), upgrade->readBufferSize, upgrade->writeBufferSize);
    // The connection lives on in a coroutine of its own, so that the HTTP exchange that carried
    // the handshake (its buffers, parser and answer) is freed instead of being held for as long
    // as the connection is open.
    Executor executor = conn->UnderlyingConn().get_executor();
    asio::co_spawn(executor, HandleConnection(ex.shared_request(), std::move(conn)),
                   asio::detached);
  };
}

Task<void> server::HandleConnection(http::RequestPtr request, std::shared_ptr<Connection> conn) {
  auto id = options->IDGenerator(*request);
  if (!id.ok()) {
    log::Println(id.error().Text());
    conn->Close();
    co_return;
  }
  auto c = newClient(this, std::move(request), conn, *id);
  bool registered = false;
  {
    std::lock_guard lock(clientMTX);
    registered = clients.emplace(*id, c).second;
  }
  if (!registered) {
    log::Println("ID of Client[" + *id + "] is exist already");
    conn->Close();
    co_return;
  }
  for (size_t i = 0, n = onConnectionListeners.size(); i < n; ++i) onConnectionListeners[i](c);
  co_await c->initialize();
}

Error server::Disconnect(const std::string& id) {
  std::shared_ptr<Client> c;
  {
    std::lock_guard lock(clientMTX);
    auto it = clients.find(id);
    if (it == clients.end()) return {};
    c = std::move(it->second);
    clients.erase(it);
  }
  return c->destroy();
}

std::shared_ptr<Client> server::GetClient(const std::string& id) {
  std::lock_guard lock(clientMTX);
  auto it = clients.find(id);
  return it == clients.end() ? nullptr : it->second;
}

bool server::IsConnected(const std::string& id) {
  std::lock_guard lock(clientMTX);
  return clients.count(id) > 0;
}

void server::OnConnection(OnConnectionFunc listener) {
  onConnectionListeners.push_back(std::move(listener));
}

}  // namespace morvalen::server

#include "server/client.h"

#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "backend_api/client.h"
#include "commons/log/log.h"

namespace morvalen::server {
namespace {

namespace asio = boost::asio;

// Drops an error on purpose; each caller says why.
void ignoreResult(const Error&) {}

struct SplitMethod {
  std::string_view target;
  std::string_view method;
};

// "a.b.c" calls target a, method b; the rest is dropped. No "." at all: nothing to call.
std::optional<SplitMethod> splitMethod(std::string_view full) {
  auto first = full.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  std::string_view rest = full.substr(first + 1);
  return SplitMethod{full.substr(0, first), rest.substr(0, rest.find('.'))};
}

}  // namespace

client::client(Server* server, http::RequestPtr httpRequest, std::shared_ptr<Connection> conn,
               std::string id)
    : id(std::move(id)),
      server(server),
      httpRequest(std::move(httpRequest)),
      conn(std::move(conn)),
      pingTicker(this->conn->UnderlyingConn().get_executor()) {
  if (server->GetOptions().BinaryMessage) messageType = websocket::BinaryMessage;
}

std::shared_ptr<Client> newClient(Server* server, http::RequestPtr httpRequest,
                                  std::shared_ptr<Connection> conn, std::string id) {
  return std::make_shared<client>(server, std::move(httpRequest), std::move(conn), std::move(id));
}

Error client::Disconnect() { return server->Disconnect(id); }

void client::OnDisconnect(OnDisconnectFunc listener) {
  onDisconnectListeners.push_back(std::move(listener));
}

void client::OnError(OnErrorFunc listener) { onErrorListeners.push_back(std::move(listener)); }

// Not a coroutine itself: the read loop's own frame is the only one that an idle connection's
// reading holds at this level.
Task<Error> client::initialize() {
  // A client that was disconnected before it started (by a connection listener, say) stays down.
  if (status.load() == ClientStatusDisconnected) return stayDown();
  status = ClientStatusConnected;
  startPing();
  return startReading();
}

Task<Error> client::stayDown() { co_return Error{}; }

void client::startPing() { armPing(Clock::now() + server->GetOptions().PingPeriod); }

// The ping task waits on the ticker with a plain completion handler rather than as a coroutine:
// an idle connection then holds one small timer wait, not a coroutine's frames, and a coroutine
// lives only while a ping is being written.
void client::armPing(TimePoint next) {
  // destroy sets pingStopped before it posts the cancel, so a destroy that comes before the wait
  // is armed is seen here, and one that comes later cancels the wait.
  if (pingStopped) return;
  pingTicker.expires_at(next);
  pingTicker.async_wait([self = shared_from_this(), next](const boost::system::error_code&) {
    if (self->pingStopped) return;
    asio::co_spawn(self->pingTicker.get_executor(), sendPing(self, next), asio::detached);
  });
}

Task<void> client::sendPing(std::shared_ptr<client> self, TimePoint next) {
  const Options& options = self->server->GetOptions();
  Error err = co_await self->conn->WriteControl(websocket::PingMessage, {},
                                                Clock::now() + options.PingTimeout);
  if (self->pingStopped) co_return;
  if (!err.ok()) log::Println("ping: " + err.Text());
  // The next ping goes at the next period boundary; a late ping never causes a burst.
  next += options.PingPeriod;
  const TimePoint now = Clock::now();
  while (next <= now) next += options.PingPeriod;
  self->armPing(next);
}

Task<Error> client::startReading() {
  const Options& options = server->GetOptions();
  const bool readTimeout = options.ReadTimeout > Duration::zero();
  conn->SetReadLimit(options.MaxMessageSize);
  // Setting a read deadline only records it, and a connection that is gone fails the next read
  // anyway, so its result is ignored. The handler runs only inside this loop's reads, while the
  // client is alive, so it holds the client by address: two words, which fit inside the
  // std::function without a block of their own.
  conn->SetPongHandler([self = this, readTimeout](std::string_view) {
    if (readTimeout) {
      ignoreResult(
          self->conn->SetReadDeadline(Clock::now() + self->server->GetOptions().PongTimeout));
    }
    return Error{};
  });
  Error readError;
  for (;;) {
    if (readTimeout) ignoreResult(conn->SetReadDeadline(Clock::now() + options.ReadTimeout));
    auto next = co_await conn->NextReader();
    if (!next.ok()) {
      readError = next.error();
      break;
    }
    // g++ 12 miscompiles a co_await inside a condition: take the result first.
    const bool more = co_await onMessageReceived(next->type, next->reader);
    if (!more) break;
  }
  if (websocket::IsUnexpectedCloseError(readError, {websocket::CloseGoingAway})) {
    fireError(readError);
  }
  disconnectSelf();
  co_return Error{};
}

Task<bool> client::onMessageReceived(int /*messageType*/, websocket::MessageReader reader) {
  Request request;
  if (Error err = DecodeRequest(reader.data, &request); !err.ok()) log::Println(err.Text());
  const std::optional<SplitMethod> parts = splitMethod(request.Method);
  if (!parts) co_return false;

  ServerInput input;
  input.set_target(std::string(parts->target));
  input.set_method(std::string(parts->method));
  if (request.Params) {
    for (auto& param : *request.Params) input.add_params(std::move(param));
    // The moved-from strings are no use to the answer, and with a million parameters they hold
    // tens of megabytes for as long as the backend call takes.
    request.Params.reset();
  }

  BackendPool& grpcPool = *server->GetGRPCPool();
  auto taken = grpcPool.Get();
  if (!taken.ok()) {
    co_await writeError(request, NewError(ErrorCodeInternalError, taken.error(), std::nullopt));
    co_return true;
  }
  // `taken` keeps the client alive until it goes back to the pool.
  auto output = co_await taken.value()->Exec(server_grpc::CallContext{}, input, {});
  if (!output.ok()) {
    const Error& err = output.error();
    std::optional<RpcStatus> data;
    if (const RpcStatus* status = server_grpc::StatusOf(err)) data = *status;
    co_await writeError(request, NewError(ErrorCodeServerError, err, std::move(data)));
  } else {
    co_await writeResult(request, std::move(*output->mutable_result()));
  }
  grpcPool.Put(std::move(taken.value()));
  co_return true;
}

Task<void> client::writeResult(const Request& request, std::string result) {
  Response response;
  response.Protocol = request.Protocol;
  response.Result = std::move(result);
  response.ID = request.ID;
  co_await writeResponse(std::move(response));
}

Task<void> client::writeError(const Request& request, RpcError error) {
  Response response;
  response.Protocol = request.Protocol;
  response.Error = std::move(error);
  response.ID = request.ID;
  co_await writeResponse(std::move(response));
}

Task<void> client::writeResponse(Response response) {
  const Options& options = server->GetOptions();
  Error written;
  {
    AsyncMutex::Guard locked = writeMTX.TryLock();
    if (!locked) locked = co_await writeMTX.Lock();
    if (options.WriteTimeout > Duration::zero()) {
      if (Error err = conn->SetWriteDeadline(Clock::now() + options.WriteTimeout); !err.ok()) {
        log::Println(err.Text());
      }
    }
    writeBuffer.clear();
    if (Error err = EncodeResponse(response, &writeBuffer); !err.ok()) {
      log::Println(err.Text());
      writeBuffer.clear();
    }
    written = co_await conn->WriteMessage(static_cast<int>(messageType), writeBuffer);
    // An idle connection keeps no response bytes: the next response makes its buffer anew.
    std::string().swap(writeBuffer);
  }
  if (!written.ok()) disconnectSelf();
}

void client::fireError(const Error& err) {
  for (const auto& listener : onErrorListeners) listener(err);
}

// What the server's Disconnect returns is the outcome of closing the connection, which the
// client has no use for: it is gone either way.
void client::disconnectSelf() { ignoreResult(Disconnect()); }

Error client::destroy() {
  status = ClientStatusDisconnected;
  pingStopped = true;
  asio::post(pingTicker.get_executor(), [self = shared_from_this()] { self->pingTicker.cancel(); });
  auto self = shared_from_this();
  for (const auto& listener : onDisconnectListeners) listener(self);
  return conn->Close();
}

}  // namespace morvalen::server

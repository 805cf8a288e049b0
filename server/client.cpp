#include "server/client.h"

#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "backend_api/client.h"
#include "backend_api/status.h"
#include "commons/fault.h"
#include "commons/log/log.h"

namespace morvalen::server {
namespace {

namespace asio = boost::asio;

// Drops an error on purpose; each caller says why.
void ignoreResult(const Error&) {}

// The status a failed backend call counts under when its error carries none.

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

using MetricsClock = admin::MetricsShard::Clock;

// A close frame's payload: the code, then the reason.
std::string closePayload(int code, std::string_view reason = {}) {
  std::string payload = {static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
  payload.append(reason);
  return payload;
}

constexpr int kClosePolicyViolation = 1008;

}  // namespace

client::client(Server* server, http::RequestPtr httpRequest, std::shared_ptr<Connection> conn,
               std::string id, IoThread* thread, ClientAdmission admission,
               std::shared_ptr<const auth::Identity> identity)
    : id(std::move(id)),
      server(server),
      httpRequest(*httpRequest),
      conn(std::move(conn)),
      pingTicker(this->conn->UnderlyingConn().get_executor()),
      identity(std::move(identity)),
      thread(thread),
      shard(thread ? thread->metrics() : admin::MetricsShard{}),
      admission(std::move(admission)) {
  if (server->GetOptions().BinaryMessage) messageType = websocket::BinaryMessage;
}

std::shared_ptr<Client> newClient(Server* server, http::RequestPtr httpRequest,
                                  std::shared_ptr<Connection> conn, std::string id,
                                  IoThread* thread, ClientAdmission admission,
                                  std::shared_ptr<const auth::Identity> identity) {
  return std::make_shared<client>(server, std::move(httpRequest), std::move(conn), std::move(id),
                                  thread, std::move(admission), std::move(identity));
}

Error client::Disconnect() { return server->Disconnect(id); }

// The handler holds the client only while the coroutine runs, as the coroutine itself does.
auto client::endOnException(const char* what) {
  return EndOnException(what, [self = shared_from_this()] { self->disconnectSelf(); });
}

void client::OnDisconnect(OnDisconnectFunc listener) {
  onDisconnectListeners.push_back(std::move(listener));
}

void client::OnError(OnErrorFunc listener) { onErrorListeners.push_back(std::move(listener)); }

void client::initialize() {
  // A client that was disconnected before it started (by a connection listener, say) stays down.
  if (status.load() == ClientStatusDisconnected) return;
  status = ClientStatusConnected;
  startPing();
  armExpiry();
  startReading();
}

void client::armExpiry() {
  if (!identity || !identity->expires) return;
  // The token's expiry is wall-clock time; the timer counts from now.
  expiryTimer.emplace(pingTicker.get_executor());
  expiryTimer->expires_after(*identity->expires - std::chrono::system_clock::now());
  expiryTimer->async_wait(
      ForLongWait([self = shared_from_this()](const boost::system::error_code& ec) {
        if (ec || self->pingStopped) return;
        self->beginGoingAway(closePayload(kClosePolicyViolation, "token expired"));
      }));
}

void client::startPing() { armPing(Clock::now() + server->GetOptions().PingPeriod); }

// The ping task waits on the ticker with a plain completion handler rather than as a coroutine:
// an idle connection then holds one small timer wait, not a coroutine's frames, and a coroutine
// lives only while a ping is being written.
void client::armPing(TimePoint next) {
  // destroy sets pingStopped before it posts the cancel, so a destroy that comes before the wait
  // is armed is seen here, and one that comes later cancels the wait.
  if (pingStopped) return;
  pingTicker.expires_at(next);
  pingTicker.async_wait(
      ForLongWait([self = shared_from_this(), next](const boost::system::error_code&) {
        if (self->pingStopped) return;
        asio::co_spawn(self->pingTicker.get_executor(), sendPing(self, next),
                       self->endOnException("ping task"));
      }));
}

Task<void> client::sendPing(std::shared_ptr<client> self, TimePoint next) {
  const Options& options = self->server->GetOptions();
  // A client that is going away has sent its close frame, after which no ping may follow.
  if (self->goingAway) co_return;
  Error err = co_await self->conn->WriteControl(websocket::PingMessage, {},
                                                Clock::now() + options.PingTimeout);
  if (self->pingStopped || self->goingAway) co_return;
  if (!err.ok()) log::Println("ping: " + err.Text());
  // The next ping goes at the next period boundary; a late ping never causes a burst.
  next += options.PingPeriod;
  const TimePoint now = Clock::now();
  while (next <= now) next += options.PingPeriod;
  self->armPing(next);
}

void client::startReading() {
  const Options& options = server->GetOptions();
  readTimeout = options.ReadTimeout > Duration::zero();
  conn->SetReadLimit(options.MaxMessageSize);
  if (admission.gate) conn->SetReadGate(admission.gate);
  // Setting a read deadline only records it, and a connection that is gone fails the next read
  // anyway, so its result is ignored. While going away the deadline is the goodbye's, which pongs
  // must not move. The handler holds the client by address, one word that fits inside the
  // std::function without a block of its own: it runs only inside the read loop's reads, and the
  // loop holds the client.
  conn->SetPongHandler([self = this](std::string_view) {
    if (self->readTimeout && !self->goingAway) {
      ignoreResult(
          self->conn->SetReadDeadline(Clock::now() + self->server->GetOptions().PongTimeout));
    }
    return Error{};
  });
  spawnReading(false);
}

void client::spawnReading(bool resumed) {
  asio::co_spawn(pingTicker.get_executor(), readMessages(shared_from_this(), resumed),
                 endOnException("read loop"));
}

Task<void> client::readMessages(std::shared_ptr<client> self, bool resumed) {
  client& c = *self;
  const Options& options = c.server->GetOptions();
  Error readError;
  for (;;) {
    // A loop that resumes after parking goes on with the read it parked in, and its deadline.
    if (c.readTimeout && !c.goingAway && !resumed) {
      ignoreResult(c.conn->SetReadDeadline(Clock::now() + options.ReadTimeout));
    }
    resumed = false;
    auto next = co_await c.conn->NextReaderUntilIdle();
    if (!next.ok()) {
      readError = next.error();
      break;
    }
    if (!*next) {
      // No message yet: waiting for the next bytes holds this handler and no coroutine frame.
      c.conn->WaitReadable([self = std::move(self)] { self->spawnReading(true); });
      co_return;
    }
    const websocket::NextMessage& message = **next;
    // After the drain's close frame only the peer's close is waited for: a request that comes
    // now is not handled.
    if (c.goingAway) continue;
    const MetricsClock::time_point read =
        c.shard.valid() ? MetricsClock::now() : MetricsClock::time_point{};
    c.handling = true;
    // g++ 12 miscompiles a co_await inside a condition: take the result first.
    const bool more = co_await c.onMessageReceived(message.type, message.reader, read);
    c.handling = false;
    // Answered: the request's bytes are no longer held.
    if (c.admission.gate) c.admission.gate->Leave();
    if (!more) break;
    if (c.goingAway) co_await c.sayGoingAway();
  }
  c.endReading(readError);
}

void client::endReading(const Error& readError) {
  // The peer's close that answers the drain's is no error of the peer's.
  if (!goodbyeSent && IsUnexpectedCloseError(readError, {websocket::CloseGoingAway})) {
    fireError(readError);
  }
  disconnectSelf();
}

void client::recordRequest(admin::RequestOutcome outcome, MetricsClock::time_point read,
                           bool answered) const {
  if (!shard.valid()) return;
  shard.RequestFinished(answered ? outcome : admin::RequestOutcome::kNoAnswer, read,
                        MetricsClock::now());
}

Task<bool> client::onMessageReceived(int /*messageType*/, websocket::MessageReader reader,
                                     MetricsClock::time_point read) {
  Request request;
  if (Error err = DecodeRequest(reader.data, &request); !err.ok()) log::Println(err.Text());
  const std::optional<SplitMethod> parts = splitMethod(request.Method);
  if (!parts) {
    recordRequest(admin::RequestOutcome::kNoAnswer, read, false);
    co_return false;
  }

  // The parameters are in the request's wire form already; target and method go in front of them
  // in the same buffer. The message itself is not needed any more: with a big one, its bytes
  // would stand beside the request's for as long as the backend call takes.
  server_grpc::EncodedInput input = server_grpc::EncodeInput(
      parts->target, parts->method,
      request.Params ? std::move(*request.Params) : server_grpc::WireParams{});
  request.Params.reset();
  conn->ReleaseMessage();

  BackendPool& grpcPool = *server->GetGRPCPool();
  auto taken = grpcPool.Get();
  if (!taken.ok()) {
    const bool answered =
        co_await writeError(request, NewError(ErrorCodeInternalError, taken.error(), std::nullopt));
    recordRequest(admin::RequestOutcome::kNoClient, read, answered);
    co_return true;
  }
  // `taken` keeps the client alive until it goes back to the pool.
  const MetricsClock::time_point called =
      shard.valid() ? MetricsClock::now() : MetricsClock::time_point{};
  server_grpc::CallContext context = BackendCallContext(
      thread, identity ? identity->metadata : nullptr, server->GetOptions().CallTimeout);
  auto output = co_await callBackend(*taken.value(), context, std::move(input));
  if (!output.ok()) {
    const Error& err = output.error();
    std::optional<RpcStatus> data;
    if (const RpcStatus* status = server_grpc::StatusOf(err)) data = *status;
    if (shard.valid()) {
      shard.BackendCallFinished(data ? data->code : server_grpc::kUnknown, called,
                                MetricsClock::now());
    }
    const bool answered =
        co_await writeError(request, NewError(ErrorCodeServerError, err, std::move(data)));
    recordRequest(admin::RequestOutcome::kBackendError, read, answered);
  } else {
    if (shard.valid()) shard.BackendCallFinished(0, called, MetricsClock::now());
    const bool answered = co_await writeResult(request, std::move(output->result));
    recordRequest(admin::RequestOutcome::kResult, read, answered);
  }
  grpcPool.Put(std::move(taken.value()));
  co_return true;
}

Task<Result<server_grpc::ExecOutput>> client::callBackend(
    server_grpc::MorvalenApiServerClient& backend, server_grpc::CallContext context,
    server_grpc::EncodedInput input) {
  admission::FairBudget* calls = admission.calls;
  if (calls == nullptr) co_return co_await backend.Exec(context, std::move(input), {});
  if (!calls->TryTake(1)) {
    auto waiter = std::make_shared<admission::Waiter>(pingTicker.get_executor());
    const bool turn = co_await waiter->Take(*calls, 1, context.deadline);
    if (!turn) {
      co_return server_grpc::StatusError(server_grpc::kDeadlineExceeded,
                                         server_grpc::kDeadlineExceededDesc);
    }
  }
  auto output = co_await backend.Exec(context, std::move(input), {});
  calls->Give(1);
  co_return output;
}

Task<bool> client::writeResult(const Request& request, std::string result) {
  Response response;
  response.Protocol = request.Protocol;
  response.Result = std::move(result);
  response.ID = request.ID;
  co_return co_await writeResponse(std::move(response));
}

Task<bool> client::writeError(const Request& request, RpcError error) {
  Response response;
  response.Protocol = request.Protocol;
  response.Error = std::move(error);
  response.ID = request.ID;
  co_return co_await writeResponse(std::move(response));
}

Task<bool> client::writeResponse(Response response) {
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
    // Encoded, a big result is not needed beside its encoding while the frame goes out.
    response.Result.reset();
    written = co_await conn->WriteMessage(static_cast<int>(messageType), writeBuffer);
    // An idle connection keeps no response bytes: the next response makes its buffer anew.
    std::string().swap(writeBuffer);
  }
  if (!written.ok()) disconnectSelf();
  co_return written.ok();
}

void client::goAway() {
  asio::post(pingTicker.get_executor(), [self = shared_from_this()] {
    self->beginGoingAway(closePayload(websocket::CloseGoingAway));
  });
}

void client::beginGoingAway(std::string payload) {
  if (goingAway || status.load() == ClientStatusDisconnected) return;
  goingAway = true;
  goodbye = std::move(payload);
  // A request in progress is answered first; the read loop then says goodbye itself.
  if (handling) return;
  asio::co_spawn(
      pingTicker.get_executor(),
      [](std::shared_ptr<client> self) -> Task<void> {
        co_await self->sayGoingAway();
      }(shared_from_this()),
      endOnException("drain's goodbye"));
}

Task<void> client::sayGoingAway() {
  if (goodbyeSent || status.load() == ClientStatusDisconnected) co_return;
  goodbyeSent = true;
  // The deadline first: it bounds the close frame's turn as well as the wait for the answer.
  const TimePoint deadline = Clock::now() + kGoingAwayGrace;
  ignoreResult(conn->SetReadDeadline(deadline));
  // A close frame that cannot go out changes nothing: the read ends at the deadline all the same.
  ignoreResult(co_await conn->WriteControl(websocket::CloseMessage, goodbye, deadline));
}

void client::fireError(const Error& err) {
  for (const auto& listener : onErrorListeners) listener(err);
}

// What the server's Disconnect returns is the outcome of closing the connection, which the
// client has no use for: it is gone either way.
void client::disconnectSelf() { ignoreResult(Disconnect()); }

Error client::destroy() {
  status = ClientStatusDisconnected;
  if (shard.valid()) shard.ConnectionClosed();
  // The place under the cap is free as soon as the client has gone, not once its last handler has.
  admission.slot.reset();
  pingStopped = true;
  asio::post(pingTicker.get_executor(), [self = shared_from_this()] {
    self->pingTicker.cancel();
    if (self->expiryTimer) self->expiryTimer->cancel();
  });
  server->Farewell(identity, thread, pingTicker.get_executor());
  auto self = shared_from_this();
  for (const auto& listener : onDisconnectListeners) listener(self);
  return conn->Close();
}

}  // namespace morvalen::server

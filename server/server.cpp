#include "server/server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>

#include "commons/fault.h"
#include "commons/log/log.h"
#include "pool/grpc/service.h"
#include "server/client.h"
#include "server/upgrade.h"

namespace morvalen::server {
namespace {

namespace asio = boost::asio;

constexpr int64_t kPoolInitialCapacity = 1;
constexpr int64_t kPoolMaxCapacity = 5;

BackendConnectionCreator dialBackend(server_grpc::BackendClient& backend, std::string addr) {
  return [&backend, addr = std::move(addr)]() -> Result<std::shared_ptr<server_grpc::ClientConn>> {
    return server_grpc::Dial(backend, addr);
  };
}

Result<std::shared_ptr<server_grpc::MorvalenApiServerClient>> wrapBackendClient(
    std::shared_ptr<server_grpc::ClientConn> conn) {
  return server_grpc::NewMorvalenApiServerClient(std::move(conn));
}

// A connection that gets no client is closed at once. What closing it reports changes nothing:
// nobody is left to tell.
void dropConnection(Connection& conn) { static_cast<void>(conn.Close()); }

admin::HandshakeRejection rejectionOf(const auth::Refusal& refusal) {
  switch (refusal.status) {
    case http::Status::forbidden:
      return admin::HandshakeRejection::kForbidden;
    case http::Status::service_unavailable:
      return admin::HandshakeRejection::kAuthorizationUnavailable;
    default:
      return admin::HandshakeRejection::kUnauthorized;
  }
}

}  // namespace

server::server(std::shared_ptr<Options> options, IoThreads* ioThreads,
               admission::Admission* admission)
    : options(std::move(options)), ioThreads(ioThreads), admission(admission) {
  clients.reserve(100);
}

std::shared_ptr<Server> New(std::shared_ptr<Options> options, server_grpc::BackendClient& backend,
                            std::string backendAddr, IoThreads* ioThreads,
                            admission::Admission* admission) {
  return NewWithCreators(std::move(options), wrapBackendClient,
                         dialBackend(backend, std::move(backendAddr)), ioThreads, admission);
}

std::shared_ptr<Server> NewWithCreators(std::shared_ptr<Options> options,
                                        BackendClientCreator clientCreator,
                                        BackendConnectionCreator connectionCreator,
                                        IoThreads* ioThreads, admission::Admission* admission) {
  if (!options) options = std::make_shared<Options>();
  options->Validate();
  auto s = std::make_shared<server>(std::move(options), ioThreads, admission);
  auto [created, err] = pool::grpc::New(kPoolInitialCapacity, kPoolMaxCapacity,
                                        std::move(clientCreator), std::move(connectionCreator));
  if (!err.ok()) log::Fatal(err.Text());
  s->grpcPool = std::move(created);
  return s;
}

http::Handler server::HTTPHandler() {
  auto config = std::make_shared<const UpgradeConfig>(
      UpgradeConfig{options->ReadBufferSize, options->WriteBufferSize, options->OnError,
                    options->OnCheckOrigin, admission});
  return [this, config](http::Exchange& ex) -> Task<void> {
    IoThread* thread = ioThreads ? ioThreads->Of(ex.io_thread()) : nullptr;
    const admin::MetricsShard shard = thread ? thread->metrics() : admin::MetricsShard{};
    // The handshake's own checks and admission first, then identity, then the 101.
    admission::ConnectionSlot slot;
    if (!RefuseHandshake(ex, *config, shard, &slot).ok()) co_return;
    std::shared_ptr<const auth::Identity> identity;
    if (const auth::Authenticator* authenticator = options->Authenticator.get()) {
      // Named, not a temporary: g++ 12 mishandles temporaries that live across a co_await.
      const auth::BackendExec exec = BackendCall(thread);
      auto admitted = co_await authenticator->Admit(ex.request(), exec);
      if (const auto* refusal = std::get_if<auth::Refusal>(&admitted)) {
        if (shard.valid()) shard.HandshakeRejected(rejectionOf(*refusal));
        authenticator->Answer(ex.response(), *refusal);
        co_return;
      }
      identity =
          std::make_shared<const auth::Identity>(std::get<auth::Identity>(std::move(admitted)));
    }
    Result<std::shared_ptr<Connection>> conn = co_await AcceptHandshake(ex, *config, shard);
    // A failure after the take-over leaves nobody to tell.
    if (!conn.ok()) co_return;
    // The client lives on in coroutines and handlers of its own, so that the HTTP exchange that
    // carried the handshake (its buffers, parser and answer) is freed instead of being held for
    // as long as the connection is open. This coroutine runs on the connection's executor.
    serve(ex.shared_request(), std::move(*conn), thread, std::move(slot), std::move(identity));
  };
}

// A connection handed in from outside the handler comes with no I/O thread of the listener's.
void server::HandleConnection(http::RequestPtr request, std::shared_ptr<Connection> conn) {
  Executor executor = conn->UnderlyingConn().get_executor();
  asio::dispatch(executor, [this, request = std::move(request), conn = std::move(conn)]() mutable {
    serve(std::move(request), std::move(conn), nullptr);
  });
}

void server::serve(http::RequestPtr request, std::shared_ptr<Connection> conn, IoThread* thread,
                   admission::ConnectionSlot slot, std::shared_ptr<const auth::Identity> identity) {
  if (std::shared_ptr<Client> c = registerClient(std::move(request), std::move(conn), thread,
                                                 std::move(slot), std::move(identity))) {
    c->initialize();
  }
}

auth::BackendExec server::BackendCall(IoThread* thread) {
  // A plain lambda around a member coroutine: g++ 12 does not keep a capturing lambda coroutine's
  // captures reliably.
  return [this, thread](std::string target, std::string method, std::vector<std::string> params,
                        std::shared_ptr<const server_grpc::CallMetadata> metadata) {
    return callBackend(thread, std::move(target), std::move(method), std::move(params),
                       std::move(metadata));
  };
}

Task<Result<std::string>> server::callBackend(
    IoThread* thread, std::string target, std::string method, std::vector<std::string> params,
    std::shared_ptr<const server_grpc::CallMetadata> metadata) {
  BackendPool& pool = *grpcPool;
  auto taken = pool.Get();
  if (!taken.ok()) co_return taken.error();
  server_grpc::WireParams wire;
  for (const std::string& param : params) wire.Add(param);
  server_grpc::CallContext context =
      BackendCallContext(thread, std::move(metadata), options->CallTimeout);
  Result<server_grpc::ExecOutput> output = co_await taken.value()->Exec(
      context, server_grpc::EncodeInput(target, method, std::move(wire)));
  pool.Put(std::move(taken.value()));
  if (!output.ok()) co_return output.error();
  co_return std::move(output->result);
}

std::shared_ptr<Client> server::registerClient(http::RequestPtr request,
                                               std::shared_ptr<Connection> conn, IoThread* thread,
                                               admission::ConnectionSlot slot,
                                               std::shared_ptr<const auth::Identity> identity) {
  auto id = options->IDGenerator(*request);
  if (!id.ok()) {
    log::Println(id.error().Text());
    dropConnection(*conn);
    return nullptr;
  }
  ClientAdmission admitted{std::move(slot), nullptr, nullptr};
  if (admission != nullptr) {
    admitted.gate = admission->NewMessageGate(conn->UnderlyingConn().get_executor());
    admitted.calls = admission->Calls();
  }
  auto c = newClient(this, std::move(request), conn, *id, thread, std::move(admitted),
                     std::move(identity));
  bool registered = false;
  bool late = false;  // registered after the drain began
  {
    std::lock_guard lock(clientMTX);
    registered = clients.emplace(*id, c).second;
    late = draining;
  }
  if (!registered) {
    log::Println("ID of Client[" + *id + "] is exist already");
    dropConnection(*conn);
    return nullptr;
  }
  if (thread && thread->metrics().valid()) thread->metrics().ConnectionOpened();
  for (size_t i = 0, n = onConnectionListeners.size(); i < n; ++i) onConnectionListeners[i](c);
  if (late) c->goAway();
  return c;
}

Error server::Disconnect(const std::string& id) {
  std::shared_ptr<Client> c;
  std::function<void()> lastGone;
  {
    std::lock_guard lock(clientMTX);
    auto it = clients.find(id);
    if (it == clients.end()) return {};
    c = std::move(it->second);
    clients.erase(it);
    if (draining) ++closedWhileDraining;
  }
  // Destroying the client may start its disconnect call, which the drain waits for too.
  Error closed = c->destroy();
  {
    std::lock_guard lock(clientMTX);
    lastGone = takeAllGone();
  }
  if (lastGone) lastGone();
  return closed;
}

std::function<void()> server::takeAllGone() {
  if (!draining || !clients.empty() || farewells > 0) return nullptr;
  std::function<void()> lastGone = std::move(allGone);
  allGone = nullptr;
  return lastGone;
}

void server::Farewell(std::shared_ptr<const auth::Identity> identity, IoThread* thread,
                      Executor executor) {
  const auth::Authenticator* authenticator = options->Authenticator.get();
  if (!identity || authenticator == nullptr || !authenticator->HasDisconnectCall(*identity)) return;
  {
    std::lock_guard lock(clientMTX);
    // Once the drain has told start-up that everyone has gone (a client whose handshake was
    // still in flight then ends afterwards), the I/O threads are about to stop: a call started
    // now would outlive them.
    if (draining && !allGone) return;
    ++farewells;
  }
  asio::co_spawn(executor, sayFarewell(std::move(identity), thread),
                 EndOnException("disconnect call", [this] { farewellEnded(); }));
}

Task<void> server::sayFarewell(std::shared_ptr<const auth::Identity> identity, IoThread* thread) {
  const auth::BackendExec exec = BackendCall(thread);
  co_await options->Authenticator->Disconnected(*identity, exec);
  farewellEnded();
}

void server::farewellEnded() {
  std::function<void()> lastGone;
  {
    std::lock_guard lock(clientMTX);
    --farewells;
    lastGone = takeAllGone();
  }
  if (lastGone) lastGone();
}

void server::Drain(std::function<void()> whenAllGone) {
  std::vector<std::shared_ptr<Client>> registered;
  bool idle = false;  // no client and no disconnect call left
  {
    std::lock_guard lock(clientMTX);
    draining = true;
    registered.reserve(clients.size());
    for (const auto& [id, c] : clients) registered.push_back(c);
    idle = registered.empty() && farewells == 0;
    if (!idle) allGone = std::move(whenAllGone);
  }
  for (const auto& c : registered) c->goAway();
  if (idle && whenAllGone) whenAllGone();
}

DrainProgress server::GetDrainProgress() {
  std::lock_guard lock(clientMTX);
  return DrainProgress{closedWhileDraining, clients.size()};
}

void server::DropClients() {
  std::unordered_map<std::string, std::shared_ptr<Client>> dropped;
  std::lock_guard lock(clientMTX);
  dropped.swap(clients);
  allGone = nullptr;
  // `dropped` goes after the lock: what a client's end runs never runs under it.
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

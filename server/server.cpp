#include "server/server.h"

#include <boost/asio/dispatch.hpp>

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
    admission::ConnectionSlot slot;
    Result<std::shared_ptr<Connection>> conn = co_await Upgrade(ex, *config, shard, &slot);
    // A refusal has been answered; any other failure leaves nobody to tell.
    if (!conn.ok()) co_return;
    // The client lives on in coroutines and handlers of its own, so that the HTTP exchange that
    // carried the handshake (its buffers, parser and answer) is freed instead of being held for
    // as long as the connection is open. This coroutine runs on the connection's executor.
    serve(ex.shared_request(), std::move(*conn), thread, std::move(slot));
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
                   admission::ConnectionSlot slot) {
  if (std::shared_ptr<Client> c =
          registerClient(std::move(request), std::move(conn), thread, std::move(slot))) {
    c->initialize();
  }
}

std::shared_ptr<Client> server::registerClient(http::RequestPtr request,
                                               std::shared_ptr<Connection> conn, IoThread* thread,
                                               admission::ConnectionSlot slot) {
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
  auto c = newClient(this, std::move(request), conn, *id, thread, std::move(admitted));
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
    if (draining) {
      ++closedWhileDraining;
      if (clients.empty()) lastGone = std::move(allGone);
    }
  }
  Error closed = c->destroy();
  if (lastGone) lastGone();
  return closed;
}

void server::Drain(std::function<void()> whenAllGone) {
  std::vector<std::shared_ptr<Client>> registered;
  {
    std::lock_guard lock(clientMTX);
    draining = true;
    registered.reserve(clients.size());
    for (const auto& [id, c] : clients) registered.push_back(c);
    if (!registered.empty()) allGone = std::move(whenAllGone);
  }
  for (const auto& c : registered) c->goAway();
  if (registered.empty() && whenAllGone) whenAllGone();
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

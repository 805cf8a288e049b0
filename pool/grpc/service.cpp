#include "pool/grpc/service.h"

#include "commons/log/log.h"
#include "pool/grpc/grpc_pool.h"

namespace morvalen::pool::grpc {
namespace {

// A connection creator that reports success without a connection leaves nothing to close.
Error closeConnection(const Connection& connection) {
  if (!connection) return Error();
  return connection->Close();
}

}  // namespace

std::pair<std::shared_ptr<Pool>, Error> New(int64_t initCap, int64_t maxCap, ClientCreator creator,
                                            ConnectionCreator connectionCreator) {
  if (initCap < 0 || maxCap <= 0 || initCap > maxCap) {
    return {nullptr, Error::New("invalid capacity settings")};
  }
  if (!creator) return {nullptr, Error::New("invalid ClientCreator settings")};
  if (!connectionCreator) return {nullptr, Error::New("invalid ConnectionCreator settings")};

  auto pool =
      std::make_shared<grpcPool>(std::move(creator), std::move(connectionCreator), initCap, maxCap);
  for (int64_t i = 0; i < initCap; ++i) {
    Result<ClientValue> client = pool->create();
    // The clients made so far stay queued: the caller decides whether a partial pool will do.
    if (!client.ok()) return {pool, client.error()};
    // Nobody else can reach the pool yet, so the queue has room for all initCap clients.
    pool->clients.TryOffer(*client);
  }
  return {pool, Error()};
}

grpcPool::grpcPool(ClientCreator creator, ConnectionCreator connectionCreator, int64_t initCap,
                   int64_t maxCap)
    : creator(std::move(creator)),
      connectionCreator(std::move(connectionCreator)),
      clients(static_cast<size_t>(initCap)),
      connections(static_cast<size_t>(initCap)),
      initCapacity(initCap),
      maxCapacity(maxCap) {}

int64_t grpcPool::Available() {
  if (!clientsPresent.load(std::memory_order_acquire)) return 0;
  return static_cast<int64_t>(clients.Size());
}

int64_t grpcPool::Capacity() {
  if (!clientsPresent.load(std::memory_order_acquire)) return 0;
  return static_cast<int64_t>(clients.Capacity());
}

void grpcPool::Destroy() {
  std::lock_guard lock(mtx);
  if (!clientsPresent.load(std::memory_order_relaxed)) return;
  clients.Close();
  // Bounded: the closed queue takes no more clients, so this ends after at most its capacity.
  ClientValue client;
  while (clients.Drain(client)) {
    closeRemoved(removeConnection(client));
    client.reset();
  }
  clientsPresent.store(false, std::memory_order_release);
}

Result<ClientValue> grpcPool::Get() {
  // A closed queue refuses the take, so a Get racing Destroy makes a fresh client instead.
  ClientValue client;
  if (clients.TryTake(client)) return client;
  return create();
}

void grpcPool::Put(ClientValue client) {
  // A closed queue refuses the offer, so a Put racing Destroy destroys its client itself.
  if (clients.TryOffer(client)) return;
  destroy(client);
}

size_t grpcPool::ConnectionCountForTesting() {
  std::lock_guard lock(mtx);
  return connections.size();
}

Result<ClientValue> grpcPool::create() {
  if (!creator) return Error::New("ClientCreator is nil, can not create client");
  Result<Connection> connection = connectionCreate();
  if (!connection.ok()) return connection.error();
  Result<ClientValue> client = creator(*connection);
  if (!client.ok()) {
    // The creation's failure is the one to report; closing the unused connection adds nothing.
    static_cast<void>(closeConnection(*connection));
    return client.error();
  }

  ConnectionTable staging;
  staging.emplace(client->get(), ConnectionEntry{*client, *connection});
  ConnectionNode entry = staging.extract(staging.begin());
  Error err;
  {
    std::lock_guard lock(mtx);
    err = putConnection(entry);
  }
  if (!err.ok()) {
    static_cast<void>(closeConnection(*connection));  // as above
    return err;
  }
  log::Println("Client of GRPC is created");
  return client;
}

Result<Connection> grpcPool::connectionCreate() {
  if (!connectionCreator) return Error::New("ConnectionCreator is nil, can not create connection");
  return connectionCreator();
}

Error grpcPool::putConnection(ConnectionNode& entry) {
  ConnectionTable::insert_return_type inserted = connections.insert(std::move(entry));
  if (!inserted.inserted) {
    entry = std::move(inserted.node);
    return Error::New("Connection alread exist");
  }
  return Error();
}

Result<grpcPool::ConnectionNode> grpcPool::removeConnection(const ClientValue& client) {
  ConnectionNode entry = connections.extract(client.get());
  if (entry.empty()) return Error::New("Connection is not exist");
  return entry;
}

void grpcPool::destroy(const ClientValue& client) {
  Result<ConnectionNode> removed = [&] {
    std::lock_guard lock(mtx);
    return removeConnection(client);
  }();
  closeRemoved(std::move(removed));
}

void grpcPool::closeRemoved(Result<ConnectionNode> removed) {
  if (!removed.ok()) {
    log::Println(removed.error().Text());
    return;
  }
  Error err = closeConnection(removed->mapped().connection);
  if (!err.ok()) log::Println(err.Text());
}

}  // namespace morvalen::pool::grpc

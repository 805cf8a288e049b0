// grpcPool: the one implementation of Pool, for clients of type Client over connections of type
// Connection (anything with `Error Close()`). Each client it makes has a backend connection of
// its own, recorded in the connection table until the client is destroyed; destroying a client
// closes its connection. The idle queue keeps at most initCapacity clients waiting; under load,
// clients beyond those are made on demand and destroyed as soon as they come back to a full
// queue.
//
// Locking: the idle queue guards itself, so Get and Put touch the pool lock only when a client is
// made or destroyed, and then only for the table lookup. Opening and closing connections and
// calling the creators happen outside the lock, except that Destroy closes the drained clients'
// connections under its one hold of the lock, so that no Put can slip a client in behind it.
//
// "Client of GRPC is created" is written for the first client made in any one second: clients
// made under concurrent load would otherwise add a log line for almost every request.
//
// Thread-safety: every operation may be called from any thread, side by side.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "commons/adaptive_mutex.h"
#include "commons/log/log.h"
#include "commons/log/once_per_second.h"
#include "pool/grpc/idle_queue.h"
#include "pool/pool.h"

namespace morvalen::pool::grpc {

template <class Connection>
using ConnectionCreator = std::function<Result<std::shared_ptr<Connection>>()>;
template <class Client, class Connection>
using ClientCreator = std::function<Result<std::shared_ptr<Client>>(std::shared_ptr<Connection>)>;

inline constexpr const char* kClientCreated = "Client of GRPC is created";

template <class Client, class Connection>
class grpcPool final : public Pool<Client> {
 public:
  using ClientPtr = std::shared_ptr<Client>;
  using ConnectionPtr = std::shared_ptr<Connection>;

  // Takes the creators as given: New validates them, create checks them again.
  grpcPool(ClientCreator<Client, Connection> creator,
           ConnectionCreator<Connection> connectionCreator, int64_t initCap, int64_t maxCap)
      : creator(std::move(creator)),
        connectionCreator(std::move(connectionCreator)),
        clients(static_cast<size_t>(initCap)),
        connections(static_cast<size_t>(initCap)),
        initCapacity(initCap),
        maxCapacity(maxCap) {}

  // Pool
  int64_t Available() override {
    if (!clientsPresent.load(std::memory_order_acquire)) return 0;
    return static_cast<int64_t>(clients.Size());
  }

  int64_t Capacity() override {
    if (!clientsPresent.load(std::memory_order_acquire)) return 0;
    return static_cast<int64_t>(clients.Capacity());
  }

  void Destroy() override {
    std::lock_guard lock(mtx);
    if (!clientsPresent.load(std::memory_order_relaxed)) return;
    clients.Close();
    // Bounded: the closed queue takes no more clients, so this ends after at most its capacity.
    ClientPtr client;
    while (clients.Drain(client)) {
      closeRemoved(removeConnection(client));
      client.reset();
    }
    clientsPresent.store(false, std::memory_order_release);
  }

  Result<ClientPtr> Get() override {
    // A closed queue refuses the take, so a Get racing Destroy makes a fresh client instead.
    ClientPtr client;
    if (clients.TryTake(client)) return client;
    return create();
  }

  void Put(ClientPtr client) override {
    // A closed queue refuses the offer, so a Put racing Destroy destroys its client itself.
    if (clients.TryOffer(client)) return;
    destroy(client);
  }

  // Fills the idle queue with initCapacity new clients; the error of the first that fails, and
  // the clients made before it stay queued.
  Error Fill() {
    for (int64_t i = 0; i < initCapacity; ++i) {
      Result<ClientPtr> client = create();
      if (!client.ok()) return client.error();
      // Nobody else can reach the pool yet, so the queue has room for all initCap clients.
      clients.TryOffer(*client);
    }
    return Error();
  }

  // The number of entries in the connection table.
  size_t ConnectionCountForTesting() {
    std::lock_guard lock(mtx);
    return connections.size();
  }

 private:
  // The entry also holds the client value, so that the identity it is keyed by cannot be reused
  // by another allocation while the entry exists.
  struct ConnectionEntry {
    ClientPtr client;
    ConnectionPtr connection;
  };
  using ConnectionTable = std::unordered_map<const Client*, ConnectionEntry>;
  using ConnectionNode = typename ConnectionTable::node_type;

  // A connection creator that reports success without a connection leaves nothing to close.
  static Error closeConnection(const ConnectionPtr& connection) {
    if (!connection) return Error();
    return connection->Close();
  }

  Result<ClientPtr> create() {
    if (!creator) return Error::New("ClientCreator is nil, can not create client");
    Result<ConnectionPtr> connection = connectionCreate();
    if (!connection.ok()) return connection.error();
    Result<ClientPtr> client = creator(*connection);
    if (!client.ok()) {
      // The creation's failure is the one to report; closing the unused connection adds nothing.
      static_cast<void>(closeConnection(*connection));
      return client.error();
    }

    // The entry is made and freed as a node outside the lock, so the table's critical sections
    // neither allocate nor free, rehashing aside.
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
    if (createdLog.Admit()) log::Println(kClientCreated);
    return client;
  }

  Result<ConnectionPtr> connectionCreate() {
    if (!connectionCreator) {
      return Error::New("ConnectionCreator is nil, can not create connection");
    }
    return connectionCreator();
  }

  // Requires mtx. On failure `entry` stays with the caller.
  Error putConnection(ConnectionNode& entry) {
    auto inserted = connections.insert(std::move(entry));
    if (!inserted.inserted) {
      entry = std::move(inserted.node);
      return Error::New("Connection alread exist");
    }
    return Error();
  }

  // Requires mtx.
  Result<ConnectionNode> removeConnection(const ClientPtr& client) {
    ConnectionNode entry = connections.extract(client.get());
    if (entry.empty()) return Error::New("Connection is not exist");
    return entry;
  }

  // Removes the client's entry under the lock and closes its connection after releasing it.
  void destroy(const ClientPtr& client) {
    Result<ConnectionNode> removed = [&] {
      std::lock_guard lock(mtx);
      return removeConnection(client);
    }();
    closeRemoved(std::move(removed));
  }

  // The rest of destroy once the entry is out of the table.
  static void closeRemoved(Result<ConnectionNode> removed) {
    if (!removed.ok()) {
      log::Println(removed.error().Text());
      return;
    }
    Error err = closeConnection(removed->mapped().connection);
    if (!err.ok()) log::Println(err.Text());
  }

  ClientCreator<Client, Connection> creator;
  ConnectionCreator<Connection> connectionCreator;
  IdleQueue<ClientPtr> clients;
  // False once Destroy has drained `clients`: the queue is then absent.
  std::atomic<bool> clientsPresent{true};
  ConnectionTable connections;
  AdaptiveMutex mtx;
  log::OncePerSecond createdLog;
  // The sizing the pool was made with; the idle queue is sized from them when it is made.
  const int64_t initCapacity;
  [[maybe_unused]] const int64_t maxCapacity;
};

}  // namespace morvalen::pool::grpc

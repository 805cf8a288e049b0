// grpcPool: the one implementation of Pool. Each client it makes has a backend connection of its
// own, recorded in the connection table until the client is destroyed; destroying a client closes
// its connection. The idle queue keeps at most initCapacity clients waiting; under load, clients
// beyond those are made on demand and destroyed as soon as they come back to a full queue.
//
// Locking: the idle queue guards itself, so Get and Put touch the pool lock only when a client is
// made or destroyed, and then only for the table lookup. Opening and closing connections and
// calling the creators happen outside the lock, except that Destroy closes the drained clients'
// connections under its one hold of the lock, so that no Put can slip a client in behind it.
//
// Thread-safety: every operation may be called from any thread, side by side.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "commons/adaptive_mutex.h"
#include "pool/grpc/idle_queue.h"
#include "pool/grpc/service.h"

namespace morvalen::pool::grpc {

class grpcPool final : public Pool {
 public:
  // Takes the creators as given: New validates them, create checks them again.
  grpcPool(ClientCreator creator, ConnectionCreator connectionCreator, int64_t initCap,
           int64_t maxCap);

  // Pool
  int64_t Available() override;
  int64_t Capacity() override;
  void Destroy() override;
  Result<ClientValue> Get() override;
  void Put(ClientValue client) override;

  // The number of entries in the connection table.
  size_t ConnectionCountForTesting();

 private:
  friend std::pair<std::shared_ptr<Pool>, Error> New(int64_t initCap, int64_t maxCap,
                                                     ClientCreator creator,
                                                     ConnectionCreator connectionCreator);

  // The entry also holds the client value, so that the identity it is keyed by cannot be reused
  // by another allocation while the entry exists.
  struct ConnectionEntry {
    ClientValue client;
    Connection connection;
  };
  using ConnectionTable = std::unordered_map<const void*, ConnectionEntry>;
  using ConnectionNode = ConnectionTable::node_type;

  Result<ClientValue> create();
  Result<Connection> connectionCreate();
  // Both require mtx. Entries are made and freed as nodes outside the lock, so the table's
  // critical sections neither allocate nor free, rehashing aside. On failure `entry` stays with
  // the caller.
  Error putConnection(ConnectionNode& entry);
  Result<ConnectionNode> removeConnection(const ClientValue& client);
  // Removes the client's entry under the lock and closes its connection after releasing it.
  void destroy(const ClientValue& client);
  // The rest of destroy once the entry is out of the table.
  static void closeRemoved(Result<ConnectionNode> removed);

  ClientCreator creator;
  ConnectionCreator connectionCreator;
  IdleQueue clients;
  // False once Destroy has drained `clients`: the queue is then absent.
  std::atomic<bool> clientsPresent{true};
  ConnectionTable connections;
  AdaptiveMutex mtx;
  // The sizing the pool was made with; the idle queue is sized from them when it is made and
  // nothing reads them afterwards.
  [[maybe_unused]] int64_t initCapacity;
  [[maybe_unused]] int64_t maxCapacity;
};

}  // namespace morvalen::pool::grpc

// New: the pool of backend clients (grpc_pool.h), each with a backend connection of its own, made
// by the two creators its owner supplies.
//
//   auto [pool, err] = grpc::New<Stub, Conn>(1, 5, wrapConnection, openConnection);
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "pool/grpc/grpc_pool.h"
#include "pool/pool.h"

namespace morvalen::pool::grpc {

// Returns the pool and an error; when creating an initial client fails, both are set.
template <class Client, class Connection>
std::pair<std::shared_ptr<Pool<Client>>, Error> New(
    int64_t initCap, int64_t maxCap, ClientCreator<Client, Connection> creator,
    ConnectionCreator<Connection> connectionCreator) {
  if (initCap < 0 || maxCap <= 0 || initCap > maxCap) {
    return {nullptr, Error::New("invalid capacity settings")};
  }
  if (!creator) return {nullptr, Error::New("invalid ClientCreator settings")};
  if (!connectionCreator) return {nullptr, Error::New("invalid ConnectionCreator settings")};
  auto pool = std::make_shared<grpcPool<Client, Connection>>(
      std::move(creator), std::move(connectionCreator), initCap, maxCap);
  // The clients made so far stay queued: the caller decides whether a partial pool will do.
  Error err = pool->Fill();
  return {std::move(pool), std::move(err)};
}

}  // namespace morvalen::pool::grpc

// grpcPool: the pool of backend clients, each with a backend connection of its own, made by the
// two creators its owner supplies.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "backend_api/client_conn.h"
#include "pool/pool.h"

namespace morvalen::pool::grpc {

using Connection = std::shared_ptr<server_grpc::ClientConn>;
using ConnectionCreator = std::function<Result<Connection>()>;
using ClientCreator = std::function<Result<ClientValue>(Connection)>;

// Returns the pool and an error; when creating an initial client fails, both are set.
std::pair<std::shared_ptr<Pool>, Error> New(int64_t initCap, int64_t maxCap, ClientCreator creator,
                                            ConnectionCreator connectionCreator);

}  // namespace morvalen::pool::grpc

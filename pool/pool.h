// Pool: the generic pool of backend clients, typed on the clients it holds. Client values are
// opaque to it and compared by identity.
//
// Thread-safety: every operation may be called from any thread, side by side.
#pragma once

#include <cstdint>
#include <memory>

#include "commons/error.h"

namespace morvalen::pool {

template <class Client>
class Pool {
 public:
  using ClientPtr = std::shared_ptr<Client>;

  virtual ~Pool() = default;
  virtual int64_t Available() = 0;
  virtual int64_t Capacity() = 0;
  virtual void Destroy() = 0;
  virtual Result<ClientPtr> Get() = 0;
  virtual void Put(ClientPtr client) = 0;
};

}  // namespace morvalen::pool

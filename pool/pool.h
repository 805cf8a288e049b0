// Pool: the generic pool of backend clients. Client values are opaque to it and compared by
// identity.
//
// Thread-safety: every operation may be called from any thread, side by side.
#pragma once

#include <cstdint>
#include <memory>

#include "commons/error.h"

namespace morvalen::pool {

using ClientValue = std::shared_ptr<void>;

class Pool {
 public:
  virtual ~Pool() = default;
  virtual int64_t Available() = 0;
  virtual int64_t Capacity() = 0;
  virtual void Destroy() = 0;
  virtual Result<ClientValue> Get() = 0;
  virtual void Put(ClientValue client) = 0;
};

}  // namespace morvalen::pool

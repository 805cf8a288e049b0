#include "backend_api/contract.h"

namespace morvalen::server_grpc {

EncodedInput EncodeInput(const ServerInput& in) {
  WireParams params;
  for (const std::string& param : in.params()) params.Add(param);
  return EncodeInput(in.target(), in.method(), std::move(params));
}

}  // namespace morvalen::server_grpc

/*
 * Ties each fuzz check function to the name its inputs are filed under, in one table built on the
 * first call and shared afterwards.
 */
#include "fuzz/targets.h"

#include "fuzz/config_target.h"
#include "fuzz/http_target.h"
#include "fuzz/protocol_target.h"
#include "fuzz/websocket_target.h"

namespace morvalen::fuzz {

const std::vector<Target>& Targets() {
  static const std::vector<Target> targets = {
      {"fuzz_protocol", &CheckProtocol},
      {"fuzz_websocket", &CheckWebsocket},
      {"fuzz_http", &CheckHttp},
      {"fuzz_config", &CheckConfig},
  };
  return targets;
}

}  // namespace morvalen::fuzz

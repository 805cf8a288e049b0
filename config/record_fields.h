// How the configuration loader sees the service's record: field names, keys, defaults and required
// marks, in declaration order (which decides the order of the loader's checks).
#pragma once

#include <type_traits>

#include "commons/config/fields.h"
#include "config/config.h"

namespace morvalen::config {

commons::config::FieldList Describe(std::type_identity<ServerConfig>);
commons::config::FieldList Describe(std::type_identity<ServerAdmissionConfig>);
commons::config::FieldList Describe(std::type_identity<ListenerConfig>);
commons::config::FieldList Describe(std::type_identity<WebsocketConfig>);
commons::config::FieldList Describe(std::type_identity<PoolConfig>);
commons::config::FieldList Describe(std::type_identity<GRpcConfig>);
commons::config::FieldList Describe(std::type_identity<AdminConfig>);
commons::config::FieldList Describe(std::type_identity<AuthConfig>);
commons::config::FieldList Describe(std::type_identity<Config>);

}  // namespace morvalen::config

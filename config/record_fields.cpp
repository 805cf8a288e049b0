/*
 * Gives the configuration loader the fields of a section type: a name, a member pointer and marks
 * such as a default or a required flag. The type tag only selects the overload and carries no
 * data. Config reaches its sections through ordinary members, while the listener and backend
 * sections also take in the shared address fields of a base type.
 */
#include "config/record_fields.h"

namespace morvalen::config {

using commons::config::EmbeddedBase;
using commons::config::Field;
using commons::config::FieldList;

// Shared by the listener and the backend, so a changed mark here affects both addresses.
FieldList Describe(std::type_identity<ServerConfig>) {
  return {Field("Addr", &ServerConfig::Addr, {{"required", "true"}}),
          Field("Tls", &ServerConfig::Tls, {{"default", "false"}})};
}

// The listener's section: the address fields as its own (in the file, in variable names and in a
// section variable's mapping), then the admission settings.
FieldList Describe(std::type_identity<ListenerConfig>) {
  // These marks remove the ServerConfig level from variable names: the address is
  // Configurator_Server_Addr, and one mapping such as {addr: ':7', maxconnections: 3} fills both
  // bases.
  return {EmbeddedBase<ListenerConfig, ServerConfig>("ServerConfig",
                                                     {{"anonymous", "true"}, {"yaml", ",inline"}}),
          EmbeddedBase<ListenerConfig, ServerAdmissionConfig>(
              "ServerAdmissionConfig", {{"anonymous", "true"}, {"yaml", ",inline"}})};
}

FieldList Describe(std::type_identity<ServerAdmissionConfig>) {
  using A = ServerAdmissionConfig;
  return {Field("MaxConnections", &A::MaxConnections, {{"default", "0"}}),
          Field("MaxHandshakeRate", &A::MaxHandshakeRate, {{"default", "0"}})};
}

FieldList Describe(std::type_identity<WebsocketConfig>) {
  using W = WebsocketConfig;
  // A loaded 0 is replaced by the default, so a PongTimeout of 0 ends up as 60. Negative sizes get
  // through: a MaxMessageSize of -5 stays -5, and Validate counts it as the default size.
  return {Field("WriteTimeout", &W::WriteTimeout, {{"default", "0"}}),
          Field("ReadTimeout", &W::ReadTimeout, {{"default", "0"}}),
          Field("PongTimeout", &W::PongTimeout, {{"default", "60"}}),
          Field("PingTimeout", &W::PingTimeout, {{"default", "10"}}),
          Field("MaxMessageSize", &W::MaxMessageSize, {{"default", "1024"}}),
          Field("ReadBufferSize", &W::ReadBufferSize, {{"default", "4096"}}),
          Field("WriteBufferSize", &W::WriteBufferSize, {{"default", "4096"}}),
          Field("UseBinaryMessage", &W::UseBinaryMessage,
                {{"required", "false"}, {"default", "false"}}),
          Field("AllowedOrigins", &W::AllowedOrigins),
          Field("MaxInflightBytes", &W::MaxInflightBytes, {{"default", "0"}}),
          Field("MaxRequestsPerSecond", &W::MaxRequestsPerSecond, {{"default", "0"}})};
}

FieldList Describe(std::type_identity<PoolConfig>) {
  return {Field("InitialCapacity", &PoolConfig::InitialCapacity),
          Field("MaxCapacity", &PoolConfig::MaxCapacity),
          Field("IncreaseCapacity", &PoolConfig::IncreaseCapacity)};
}

FieldList Describe(std::type_identity<GRpcConfig>) {
  // Without the inline marks the file still has Addr directly under gRpc, but the variable is
  // Configurator_GRpc_ServerConfig_Addr and a section mapping needs a serverconfig level.
  return {EmbeddedBase<GRpcConfig, ServerConfig>("ServerConfig"),
          Field("Pool", &GRpcConfig::Pool, {{"json", "pool"}}),
          Field("CallTimeout", &GRpcConfig::CallTimeout, {{"default", "0"}}),
          Field("MaxConcurrentCalls", &GRpcConfig::MaxConcurrentCalls, {{"default", "0"}}),
          Field("ForwardHeaders", &GRpcConfig::ForwardHeaders),
          Field("ForwardClientAddress", &GRpcConfig::ForwardClientAddress)};
}

FieldList Describe(std::type_identity<AdminConfig>) {
  // Not marked as required, so a blank admin address loads without an error.
  return {Field("Addr", &AdminConfig::Addr),
          Field("ShutdownTimeout", &AdminConfig::ShutdownTimeout, {{"default", "10"}}),
          Field("MaxMemoryMiB", &AdminConfig::MaxMemoryMiB, {{"default", "0"}})};
}

FieldList Describe(std::type_identity<AuthConfig>) {
  using A = AuthConfig;
  // No marks here: the rules that join several of these fields, such as what Required needs beside
  // it, are in Validate.
  return {Field("Required", &A::Required),
          Field("JwtSecret", &A::JwtSecret),
          Field("JwtPublicKeyFile", &A::JwtPublicKeyFile),
          Field("Issuer", &A::Issuer),
          Field("Audience", &A::Audience),
          Field("Cookie", &A::Cookie),
          Field("ForwardClaims", &A::ForwardClaims),
          Field("ConnectMethod", &A::ConnectMethod),
          Field("DisconnectMethod", &A::DisconnectMethod)};
}

FieldList Describe(std::type_identity<Config>) {
  // The json mark sets the key in the file, while variable names are built from the field name, as
  // in Configurator_GRpc_CallTimeout.
  return {Field("Server", &Config::Server, {{"json", "server"}}),
          Field("Websocket", &Config::Websocket, {{"json", "websocket"}}),
          Field("GRpc", &Config::GRpc, {{"json", "gRpc"}}),
          Field("Admin", &Config::Admin, {{"json", "admin"}}),
          Field("Auth", &Config::Auth, {{"json", "auth"}})};
}

}  // namespace morvalen::config

// The service's settings: one record, filled once at start-up by InitConfig from config.json, its
// companion files, environment variables and field defaults, and only read afterwards (without
// locks, from any thread). A load failure ends the process at start-up, so the record that
// GetConfig returns in the running service has passed the whole load.
//
//   if (!config::InitConfig(cwd + "/config.json").ok()) log::Fatalln("Config error");
//   const config::Config* cfg = config::GetConfig();
//   uint8_t ping = cfg->Websocket.PingTimeout;  // whole seconds
//
// Keys in config.json (matched exactly, else without regard to letter case):
//   {"server": {"Addr": ":8080", "Tls": false},
//    "websocket": {"WriteTimeout": 0, "ReadTimeout": 0, "PongTimeout": 60, "PingTimeout": 10,
//                  "MaxMessageSize": 1024, "ReadBufferSize": 4096, "WriteBufferSize": 4096,
//                  "UseBinaryMessage": false, "AllowedOrigins": []},
//    "gRpc": {"Addr": "backend:9000", "Tls": false,
//             "pool": {"InitialCapacity": 0, "MaxCapacity": 0, "IncreaseCapacity": 0},
//             "CallTimeout": 0, "ForwardHeaders": [], "ForwardClientAddress": false},
//    "admin": {"Addr": "", "ShutdownTimeout": 10},
//    "auth": {"Required": false, "JwtSecret": "", "JwtPublicKeyFile": "", "Issuer": "",
//             "Audience": "", "Cookie": "", "ForwardClaims": [], "ConnectMethod": "",
//             "DisconnectMethod": ""}}
// Overload protection, each 0 (off) by default: server.MaxConnections, server.MaxHandshakeRate,
// websocket.MaxInflightBytes (not below MaxMessageSize), websocket.MaxRequestsPerSecond,
// gRpc.MaxConcurrentCalls, admin.MaxMemoryMiB.
// Environment variables override the files: Configurator_<path> or CONFIGURATOR_<PATH>, such as
// Configurator_Server_Addr or CONFIGURATOR_GRPC_SERVERCONFIG_ADDR (the backend address lies in the
// embedded ServerConfig), with YAML values; a section's variable takes a YAML mapping with
// lower-case keys. A field still zero afterwards gets its default; an empty Addr fails the load.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "commons/error.h"

namespace morvalen::commons::config {
class LoadObserver;
}

namespace morvalen::config {

struct ServerConfig {
  std::string Addr;  // host:port; required
  bool Tls = false;  // printed at start-up only; the listener is always plain HTTP
};

// Overload protection of the listener: admission at the WebSocket upgrade. The backend's section
// embeds ServerConfig, so these stand in a section of their own, flattened into "server".
struct ServerAdmissionConfig {
  uint32_t MaxConnections = 0;    // WebSocket connections at once; 0 = no cap
  uint32_t MaxHandshakeRate = 0;  // accepted upgrades per second (burst = the rate); 0 = no limit
};

struct ListenerConfig : ServerConfig, ServerAdmissionConfig {};

// What a MaxMessageSize of 0 or less stands for.
inline constexpr int64_t kDefaultMaxMessageSize = 1024;

struct WebsocketConfig {
  uint8_t WriteTimeout = 0;       // seconds per response write; 0 = no limit
  uint8_t ReadTimeout = 0;        // seconds per message read; 0 = no limit
  uint8_t PongTimeout = 0;        // seconds; 0 becomes 60
  uint8_t PingTimeout = 0;        // seconds; 0 becomes 10
  int64_t MaxMessageSize = 0;     // bytes; 0 becomes 1024
  int64_t ReadBufferSize = 0;     // bytes; 0 becomes 4096
  int64_t WriteBufferSize = 0;    // bytes; 0 becomes 4096
  bool UseBinaryMessage = false;  // responses as binary rather than text messages
  // Origins allowed to open a WebSocket; empty unless configured.
  std::vector<std::string> AllowedOrigins;

  // Overload protection of the read path: back-pressure, nothing refused.
  int64_t MaxInflightBytes = 0;       // request bytes held by the process at once; 0 = no budget
  uint16_t MaxRequestsPerSecond = 0;  // per connection (burst = the rate); 0 = no limit
};

// Decoded and kept, but the backend pool's sizes are fixed.
struct PoolConfig {
  uint8_t InitialCapacity = 0;
  uint8_t MaxCapacity = 0;
  uint8_t IncreaseCapacity = 0;
};

// The backend: its address (and an unused Tls flag) come from the embedded ServerConfig, written
// directly inside "gRpc" in the file.
struct GRpcConfig : ServerConfig {
  PoolConfig Pool;
  uint8_t CallTimeout = 0;  // seconds a backend call may take; 0 = no deadline

  // Overload protection of the backend: calls beyond it wait in arrival order.
  uint32_t MaxConcurrentCalls = 0;  // backend calls in flight for the process; 0 = no limit
  // Identity sent to the backend: handshake headers passed on as call metadata (names in lower
  // case), and the client's address as x-forwarded-for.
  std::vector<std::string> ForwardHeaders;
  bool ForwardClientAddress = false;
};

// Operating the process: the admin listener and the drain on a stop signal.
struct AdminConfig {
  std::string Addr;             // host:port of the admin listener; empty = none
  uint8_t ShutdownTimeout = 0;  // seconds the drain may take; 0 becomes 10

  // The memory guard: upgrades refused and /readyz not ready while the resident memory is above
  // it, until it is back below 90 % of it.
  uint32_t MaxMemoryMiB = 0;  // 0 = no guard
};

// Identity at the handshake: a token checked when a connection opens (a JWT against the secret
// or the public key file, and/or an authorizer call), known to every backend call it makes.
// Everything off unless set.
struct AuthConfig {
  bool Required = false;                   // refuse a handshake without a valid token
  std::string JwtSecret;                   // key of HS256/384/512 tokens
  std::string JwtPublicKeyFile;            // PEM public keys for RS*/ES*; read again on SIGHUP
  std::string Issuer;                      // when set, `iss` must equal it
  std::string Audience;                    // when set, `aud` must hold it
  std::string Cookie;                      // a cookie that may carry the token
  std::vector<std::string> ForwardClaims;  // claims sent as x-morvalen-claim-<name>
  std::string ConnectMethod;               // target.method of the authorizer call at each handshake
  std::string DisconnectMethod;  // target.method called when an authenticated connection ends
};

struct Config {
  ListenerConfig Server;
  WebsocketConfig Websocket;
  GRpcConfig GRpc;
  AdminConfig Admin;
  AuthConfig Auth;
};

// The checks beyond the loader's that a record must pass: the in-flight budget against the
// message size, the identity settings' combinations, the key file, the method names and the
// forwarded header names. The first failure, or success.
Error Validate(const Config& record);

// Loads the process-wide record from `path` (and its companions) on the first call, and returns the
// loader's error unchanged, or success. Later calls load nothing and return what the first one
// returned, so a failed load is never reported as success.
Error InitConfig(const std::string& path);

// The file start-up hands to InitConfig: config.json in the working directory (an absolute path).
std::string DefaultPath();

// The load that InitConfig makes, into a record of the caller's, telling `observer` (nullptr:
// nobody) of every step that sets a value; for tools that check a configuration as the service
// would load it.
Error Load(Config& record, const std::string& path,
           commons::config::LoadObserver* observer = nullptr);

// The process-wide record; nullptr before the first InitConfig. Callers read it and never change
// it.
const Config* GetConfig();

}  // namespace morvalen::config

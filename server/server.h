// server: the front of the WebSocket RPC server. It owns the shared options, the registry of
// connected clients and the backend client pool, and makes the HTTP handler that upgrades
// requests to WebSocket connections (the handshake itself is server/upgrade.h). On a drain it
// asks every client to go away and tells when the last one has gone.
//
// Metrics: a connection records on the metrics shard bound to its I/O thread's context
// (admin/shard_binding.h), when one is bound.
//
// Thread-safety: OnConnection and HTTPHandler are called during start-up; everything else from
// any thread. clientMTX guards the registry and is never held while calling out.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "admin/metrics.h"
#include "backend_api/backend_client.h"
#include "backend_api/client.h"
#include "backend_api/client_conn.h"
#include "pool/grpc/service.h"
#include "server/interfaces.h"

namespace morvalen::server {

// The two functions the backend pool is made from.
using BackendClientCreator =
    pool::grpc::ClientCreator<server_grpc::MorvalenApiServerClient, server_grpc::ClientConn>;
using BackendConnectionCreator = pool::grpc::ConnectionCreator<server_grpc::ClientConn>;

class server final : public Server {
 public:
  explicit server(std::shared_ptr<Options> options);

  Error Disconnect(const std::string& id) override;
  std::shared_ptr<Client> GetClient(const std::string& id) override;
  const std::shared_ptr<BackendPool>& GetGRPCPool() override { return grpcPool; }
  Options& GetOptions() override { return *options; }
  http::Handler HTTPHandler() override;
  void HandleConnection(http::RequestPtr request, std::shared_ptr<Connection> conn) override;
  bool IsConnected(const std::string& id) override;
  void OnConnection(OnConnectionFunc listener) override;
  void Drain(std::function<void()> allGone) override;
  DrainProgress GetDrainProgress() override;
  void DropClients() override;

 private:
  friend std::shared_ptr<Server> NewWithCreators(std::shared_ptr<Options> options,
                                                 BackendClientCreator clientCreator,
                                                 BackendConnectionCreator connectionCreator);
  // HandleConnection on the connection's executor, with the metrics shard of its thread.
  void serve(http::RequestPtr request, std::shared_ptr<Connection> conn, admin::MetricsShard shard);

  // Makes and registers the client of a new connection and runs the connection listeners; null
  // when the connection was dropped instead. A client registered during a drain is asked to go.
  std::shared_ptr<Client> registerClient(http::RequestPtr request, std::shared_ptr<Connection> conn,
                                         admin::MetricsShard shard);

  std::shared_ptr<Options> options;
  std::unordered_map<std::string, std::shared_ptr<Client>> clients;
  std::mutex clientMTX;
  std::vector<OnConnectionFunc> onConnectionListeners;
  std::shared_ptr<BackendPool> grpcPool;
  // The drain's state, guarded by clientMTX.
  bool draining = false;
  size_t closedWhileDraining = 0;
  std::function<void()> allGone;
};

// Validates the options (absent: all zero), creates the backend pool with one idle client, whose
// connections `backend` opens to the configuration's gRpc.Addr, and ends the process when that
// fails. `backend` must outlive the server.
std::shared_ptr<Server> New(std::shared_ptr<Options> options, server_grpc::BackendClient& backend);

// The same server over other backend creators: for tests that run without a backend.
std::shared_ptr<Server> NewWithCreators(std::shared_ptr<Options> options,
                                        BackendClientCreator clientCreator,
                                        BackendConnectionCreator connectionCreator);

}  // namespace morvalen::server

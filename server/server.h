// server: the front of the WebSocket RPC server. It owns the shared options, the registry of
// connected clients and the backend client pool, and makes the HTTP handler that upgrades
// requests to WebSocket connections (the handshake itself is server/upgrade.h). On a drain it
// asks every client to go away and tells when the last one has gone.
//
// Each connection accepted by the handler is served with the state of the I/O thread it runs on
// (io_thread.h): its client records on that thread's metrics shard and makes its backend calls on
// that thread's own transports.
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
#include "admission/admission.h"
#include "auth/authenticator.h"
#include "backend_api/backend_client.h"
#include "backend_api/client.h"
#include "backend_api/client_conn.h"
#include "pool/grpc/service.h"
#include "server/interfaces.h"
#include "server/io_thread.h"

namespace morvalen::server {

// The two functions the backend pool is made from.
using BackendClientCreator =
    pool::grpc::ClientCreator<server_grpc::MorvalenApiServerClient, server_grpc::ClientConn>;
using BackendConnectionCreator = pool::grpc::ConnectionCreator<server_grpc::ClientConn>;

class server final : public Server {
 public:
  server(std::shared_ptr<Options> options, IoThreads* ioThreads, admission::Admission* admission);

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
  void Farewell(std::shared_ptr<const auth::Identity> identity, IoThread* thread,
                Executor executor) override;
  // One backend call through the pool, under the options' CallTimeout, with the given metadata,
  // on the transports of `thread` (null: the shared ones): the way of the authorizer's and the
  // disconnect calls.
  auth::BackendExec BackendCall(IoThread* thread);

 private:
  friend std::shared_ptr<Server> NewWithCreators(std::shared_ptr<Options> options,
                                                 BackendClientCreator clientCreator,
                                                 BackendConnectionCreator connectionCreator,
                                                 IoThreads* ioThreads,
                                                 admission::Admission* admission);
  // HandleConnection on the connection's executor, with the state of its I/O thread (or none),
  // the connection's place under the connection cap and the identity the handshake gave the
  // connection (null: none).
  void serve(http::RequestPtr request, std::shared_ptr<Connection> conn, IoThread* thread,
             admission::ConnectionSlot slot = {},
             std::shared_ptr<const auth::Identity> identity = nullptr);

  // Makes and registers the client of a new connection and runs the connection listeners; null
  // when the connection was dropped instead. A client registered during a drain is asked to go.
  std::shared_ptr<Client> registerClient(http::RequestPtr request, std::shared_ptr<Connection> conn,
                                         IoThread* thread, admission::ConnectionSlot slot,
                                         std::shared_ptr<const auth::Identity> identity);
  Task<void> sayFarewell(std::shared_ptr<const auth::Identity> identity, IoThread* thread);
  void farewellEnded();
  // The drain's allGone once no client and no disconnect call is left; null before. Under
  // clientMTX.
  std::function<void()> takeAllGone();
  Task<Result<std::string>> callBackend(IoThread* thread, std::string target, std::string method,
                                        std::vector<std::string> params,
                                        std::shared_ptr<const server_grpc::CallMetadata> metadata);

  std::shared_ptr<Options> options;
  // Start-up's, stopped only after the I/O threads that serve this server's connections have
  // ended; null when the connections are served without per-thread state.
  IoThreads* const ioThreads;
  // Start-up's, outliving the server and its clients; null: nothing is shed or held back.
  admission::Admission* const admission;
  std::unordered_map<std::string, std::shared_ptr<Client>> clients;
  std::mutex clientMTX;
  std::vector<OnConnectionFunc> onConnectionListeners;
  std::shared_ptr<BackendPool> grpcPool;
  // The drain's state, guarded by clientMTX.
  bool draining = false;
  size_t farewells = 0;  // disconnect calls under way
  size_t closedWhileDraining = 0;
  std::function<void()> allGone;
};

// Validates the options (absent: all zero), creates the backend pool with one idle client, whose
// connections `backend` opens to `backendAddr` (the configuration's gRpc.Addr), and ends the
// process when that fails. `backend` must outlive the server. `ioThreads` holds the state of the
// I/O threads that the handler's connections run on (null: none, nothing is recorded and the
// backend calls go on shared transports); it must outlive the serving of the handler.
// `admission`, the overload protection (null: none), must outlive the server and its clients.
std::shared_ptr<Server> New(std::shared_ptr<Options> options, server_grpc::BackendClient& backend,
                            std::string backendAddr, IoThreads* ioThreads = nullptr,
                            admission::Admission* admission = nullptr);

// The same server over other backend creators: for tests that run without a backend.
std::shared_ptr<Server> NewWithCreators(std::shared_ptr<Options> options,
                                        BackendClientCreator clientCreator,
                                        BackendConnectionCreator connectionCreator,
                                        IoThreads* ioThreads = nullptr,
                                        admission::Admission* admission = nullptr);

}  // namespace morvalen::server

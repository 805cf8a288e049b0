// The interfaces that tie the WebSocket RPC server together: Client, through which the server and
// the listeners see one connected client, Server, through which a client sees its server, and
// Connection, the WebSocket connection a client is served over (websocket/connection.h).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "auth/authenticator.h"
#include "backend_api/client.h"
#include "commons/async.h"
#include "commons/error.h"
#include "commons/http/http.h"
#include "pool/pool.h"
#include "server/options.h"
#include "websocket/connection.h"

namespace morvalen::server {

using websocket::Connection;

enum ClientStatus : uint8_t {
  ClientStatusConnected = 1,
  ClientStatusDisconnected = 2,
};

class Client;
class IoThread;
// The pool of backend API clients that requests take their client from.
using BackendPool = pool::Pool<server_grpc::MorvalenApiServerClient>;
using OnConnectionFunc = std::function<void(const std::shared_ptr<Client>& client)>;
using OnDisconnectFunc = std::function<void(const std::shared_ptr<Client>& client)>;
using OnErrorFunc = std::function<void(const Error& err)>;

class Client {
 public:
  virtual ~Client() = default;
  virtual std::shared_ptr<Connection> Conn() = 0;
  // Asks the server to disconnect this client; any thread.
  virtual Error Disconnect() = 0;
  // The upgraded request, as the HTTP server gave it; made anew for each call.
  virtual http::RequestPtr HTTPRequest() const = 0;
  virtual const std::string& ID() const = 0;
  // Listeners are added before initialize (from connection listeners) or on the reading thread.
  virtual void OnDisconnect(OnDisconnectFunc listener) = 0;
  virtual void OnError(OnErrorFunc listener) = 0;
  virtual ClientStatus Status() const = 0;

 protected:
  friend class server;
  // Tears the client down; called only by the server's Disconnect, at most once.
  virtual Error destroy() = 0;
  // Starts pinging and the read loop, on the connection's executor; reading goes on until the
  // connection has ended and the client has been disconnected. It holds no coroutine while the
  // connection idles, so nothing waits for it: the disconnect listeners tell its end.
  virtual void initialize() = 0;
  // Asks the client to go: it reads no further request, answers the one in progress, sends a
  // close frame with 1001 and is disconnected once the peer answers it (or after a moment). Any
  // thread; repeating it changes nothing.
  virtual void goAway() = 0;
};

// How far a drain has come: clients disconnected since it began, and clients still registered.
struct DrainProgress {
  size_t closed = 0;
  size_t open = 0;
};

class Server {
 public:
  virtual ~Server() = default;
  // Removes the client from the registry and destroys it; success without effect when no such
  // client is registered. Any thread.
  virtual Error Disconnect(const std::string& id) = 0;
  virtual std::shared_ptr<Client> GetClient(const std::string& id) = 0;
  // Set once at start-up and kept for the server's life: a reference spares every request two
  // atomic updates of a count that all I/O threads share.
  virtual const std::shared_ptr<BackendPool>& GetGRPCPool() = 0;
  virtual Options& GetOptions() = 0;
  virtual http::Handler HTTPHandler() = 0;
  // Makes, registers and starts the client of a new connection, on the connection's executor; the
  // client then runs there until it ends. Any thread.
  virtual void HandleConnection(http::RequestPtr request, std::shared_ptr<Connection> conn) = 0;
  virtual bool IsConnected(const std::string& id) = 0;
  // Registered during start-up only.
  virtual void OnConnection(OnConnectionFunc listener) = 0;

  // Begins the drain: every registered client, and every client registered from now on, is asked
  // to go away. `allGone` runs once no client is left, at once when there is none, else on the
  // thread of the last disconnect; it must not block. Called once.
  virtual void Drain(std::function<void()> allGone) = 0;
  virtual DrainProgress GetDrainProgress() = 0;
  // After the I/O threads have ended: lets go of the clients still registered, without running
  // their disconnect listeners, so that nothing of theirs outlives the threads' contexts.
  virtual void DropClients() = 0;
  // The disconnect call of a client that has ended with `identity`, when one is configured and
  // due, run on `executor` (the client's) with the transports of `thread` (null: the shared
  // ones). It delays nothing; a drain ends only after it.
  virtual void Farewell(std::shared_ptr<const auth::Identity> identity, IoThread* thread,
                        Executor executor) = 0;
};

}  // namespace morvalen::server

// client: one upgraded WebSocket connection and the service's main work on it. Its read loop
// reads one request at a time, forwards it to the backend through the server's pool and writes
// exactly one response before reading the next; a ping task keeps the connection alive.
//
// On a drain (goAway) it reads no further request: the one in progress is answered, a close frame
// with 1001 goes out, and the peer's answering close ends the read loop as any close does; a peer
// that does not answer within kGoingAwayGrace is cut off. A connection whose token expires goes
// the same way, with 1008 "token expired".
//
// A connection admitted with an identity (auth/authenticator.h) sends its metadata with every
// backend call, and its disconnect call when it ends.
//
// Thread-safety: the read loop, the ping loop and response writing run on the connection's
// executor, and so does what goAway asks. Disconnect (and so destroy) may run on any thread; the
// registry makes sure destroy runs once.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "admin/metrics.h"
#include "admission/admission.h"
#include "auth/authenticator.h"
#include "commons/async_mutex.h"
#include "commons/http/kept_request.h"
#include "server/interfaces.h"
#include "server/io_thread.h"
#include "server/protocol.h"

namespace morvalen::server {

// How long a peer that was sent a close frame on a drain has to answer it.
inline constexpr Duration kGoingAwayGrace = std::chrono::seconds(1);

// What overload protection holds and asks for one client; each part empty when its setting is off.
struct ClientAdmission {
  admission::ConnectionSlot slot;                // its place under the connection cap
  std::shared_ptr<admission::MessageGate> gate;  // asked before each message is read
  admission::FairBudget* calls = nullptr;        // the process's backend calls in flight
};

class client final : public Client, public std::enable_shared_from_this<client> {
 public:
  client(Server* server, http::RequestPtr httpRequest, std::shared_ptr<Connection> conn,
         std::string id, IoThread* thread, ClientAdmission admission = {},
         std::shared_ptr<const auth::Identity> identity = nullptr);

  std::shared_ptr<Connection> Conn() override { return conn; }
  Error Disconnect() override;
  http::RequestPtr HTTPRequest() const override { return httpRequest.Expand(); }
  const std::string& ID() const override { return id; }
  void OnDisconnect(OnDisconnectFunc listener) override;
  void OnError(OnErrorFunc listener) override;
  ClientStatus Status() const override { return status.load(); }

 protected:
  Error destroy() override;
  void initialize() override;
  void goAway() override;

 private:
  void startPing();
  // The ping task, on the connection's executor: a wait for the tick at `next`, which holds the
  // client until destroy stops it, then the ping's write, then the next wait.
  void armPing(TimePoint next);
  static Task<void> sendPing(std::shared_ptr<client> self, TimePoint next);
  // The read loop. It is a coroutine only while there is something to read: when it would wait for
  // the next bytes, it parks with a plain handler (Connection::WaitReadable) and ends, and the
  // handler spawns it again, `resumed` in the read it parked in, once bytes arrive. So an idle
  // connection holds no coroutine frame, and a connection between requests holds only the
  // handler's read.
  void startReading();
  void spawnReading(bool resumed);
  static Task<void> readMessages(std::shared_ptr<client> self, bool resumed);
  // The end of reading: the error listeners for an unexpected close, then Disconnect.
  void endReading(const Error& readError);
  // Handles one request; false when reading must end.
  // Handles one request read at `read`; false when reading must end.
  Task<bool> onMessageReceived(int messageType, websocket::MessageReader reader,
                               admin::MetricsShard::Clock::time_point read);
  // The backend call of one request, under the process's limit of calls in flight when there is
  // one; a call that cannot get its turn by the deadline fails as the call itself would.
  Task<Result<server_grpc::ExecOutput>> callBackend(server_grpc::MorvalenApiServerClient& backend,
                                                    server_grpc::CallContext context,
                                                    server_grpc::EncodedInput input);
  // Each true when the answer was written.
  Task<bool> writeResult(const Request& request, std::string result);
  Task<bool> writeError(const Request& request, RpcError error);
  Task<bool> writeResponse(Response response);
  // On the executor: the drain's request to go, or the token's expiry; `goodbye` is the close
  // frame's payload.
  void beginGoingAway(std::string goodbye);
  // Sends the close frame of the goodbye, once.
  Task<void> sayGoingAway();
  // Closes the connection with 1008 when its token expires.
  void armExpiry();
  void recordRequest(admin::RequestOutcome outcome, admin::MetricsShard::Clock::time_point read,
                     bool answered) const;
  void fireError(const Error& err);
  // The client's own Disconnect at the end of reading or after a failed write.
  void disconnectSelf();
  // The completion handler of the client's coroutines: an exception that escaped one is logged
  // and ends the client through disconnectSelf.
  auto endOnException(const char* what);

  const std::string id;
  std::atomic<ClientStatus> status{ClientStatusConnected};
  int64_t messageType = websocket::TextMessage;
  // The server outlives its clients' code: that runs only on the I/O threads, which end first.
  Server* const server;
  const http::KeptRequest httpRequest;  // in one block: the connection may stay open for long
  const std::shared_ptr<Connection> conn;
  boost::asio::steady_timer pingTicker;
  const std::shared_ptr<const auth::Identity> identity;  // null: none
  // Made and armed only for a token with `exp`, on the executor: most connections have none.
  std::optional<boost::asio::steady_timer> expiryTimer;
  std::atomic<bool> pingStopped{false};
  AsyncMutex writeMTX;
  std::string writeBuffer;  // reused for every response; guarded by writeMTX
  std::vector<OnDisconnectFunc> onDisconnectListeners;
  std::vector<OnErrorFunc> onErrorListeners;
  // The state of the I/O thread the connection runs on, start-up's and stopped only after that
  // thread has ended; null when there is none.
  IoThread* const thread;
  // The thread's shard; invalid when there is no thread or it records nothing.
  const admin::MetricsShard shard;
  ClientAdmission admission;
  // On the executor only: a read time-out is in force; a request is being handled; the drain
  // asked the client to go; its close frame has been sent.
  bool readTimeout = false;
  bool handling = false;
  bool goingAway = false;
  bool goodbyeSent = false;
  std::string goodbye;  // the close frame's payload, once going away
};

// Makes a client of `server` for an upgraded connection running on the I/O thread whose state is
// `thread` (null: none, so nothing is recorded and the backend calls go on shared transports).
std::shared_ptr<Client> newClient(Server* server, http::RequestPtr httpRequest,
                                  std::shared_ptr<Connection> conn, std::string id,
                                  IoThread* thread = nullptr, ClientAdmission admission = {},
                                  std::shared_ptr<const auth::Identity> identity = nullptr);

}  // namespace morvalen::server

// One of a target's backend transports: the HTTP/2 connection new calls go on, made in the
// background as soon as the transport exists and remade after failures with grpc's back-off,
// the connections that are going away and finish their calls meanwhile, and the calls waiting
// for a connection or for room on it. Its state changes go to a ChannelLog listed on the events
// page.
//
// Fail-fast: in transient failure the transport fails calls at once; calls waiting for a
// connection fail when the attempt does.
//
// Thread-safety: Start, Submit, Cancel, Shutdown and the accessors may be called from any thread;
// everything else runs on the transport's strand.
#pragma once

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "backend_api/h2/h2_address.h"
#include "backend_api/h2/h2_backoff.h"
#include "backend_api/h2/h2_call.h"
#include "backend_api/h2/h2_connection.h"
#include "backend_api/trace.h"

namespace morvalen::server_grpc {

class H2Transport final : public H2ConnectionOwner,
                          public std::enable_shared_from_this<H2Transport> {
 public:
  // `ex` must run one handler at a time (H2Strand). `on_ready` runs there each time a connection
  // becomes ready.
  H2Transport(const std::string& target, int index, const boost::asio::any_io_executor& ex,
              std::function<void()> on_ready = {});
  H2Transport(const H2Transport&) = delete;
  H2Transport& operator=(const H2Transport&) = delete;
  ~H2Transport();

  void Start();
  void Submit(std::shared_ptr<H2Call> call);
  // Ends the call with `why` wherever it is: waiting, or on a stream (which is reset).
  void Cancel(std::shared_ptr<H2Call> call, Error why);
  // Closes every connection for good.
  void Shutdown();
  // Shutdown done at once on the calling thread, for the owner of the transport's io_context
  // while that context shuts down and no thread runs it any more.
  void ShutdownInPlace();
  // In transient failure, tries to connect now instead of when the back-off ends.
  void RetryNow();

  ChannelState State() const { return state_.load(std::memory_order_acquire); }
  // The calls submitted and not finished yet, and their request bytes: how busy the transport
  // is, counted from the moment Submit returns.
  size_t LoadCalls() const { return load_->calls.load(std::memory_order_relaxed); }
  size_t LoadBytes() const { return load_->bytes.load(std::memory_order_relaxed); }
  int index() const { return index_; }
  const std::string& target() const { return target_; }
  const std::shared_ptr<ChannelLog>& log() const { return log_; }

 private:
  void OnConnectionReady(H2Connection& c) override;
  void OnConnectionCapacity(H2Connection& c) override;
  void OnConnectionDraining(H2Connection& c) override;
  void OnConnectionLost(H2Connection& c) override;
  void RetryCall(std::shared_ptr<H2Call> call) override;

  void submit(std::shared_ptr<H2Call> call);
  void cancel(std::shared_ptr<H2Call> call, Error why);
  void shutdown();
  void retryNow();
  void connect();
  void onConnected(uint64_t attempt);
  void startSession(uint64_t attempt, const std::string& early);
  void attemptFailed(uint64_t attempt);
  void dispatchPending();
  void failPending(const Error& why);
  void setState(ChannelState state);

  const std::string target_;
  const int index_;
  const std::function<void()> on_ready_;
  H2Strand strand_;
  std::shared_ptr<ChannelLog> log_;
  std::mutex state_mtx_;  // keeps the log in the order of the changes; Shutdown may race the strand
  std::atomic<ChannelState> state_{ChannelState::kIdle};
  Result<HostPort> dest_;
  std::optional<ProxyAddress> proxy_;

  boost::asio::ip::tcp::resolver resolver_;
  boost::asio::ip::tcp::socket socket_;
  boost::asio::steady_timer connect_timer_;
  boost::asio::steady_timer retry_timer_;
  ConnectBackoff backoff_;
  uint64_t attempt_ = 0;  // the attempt under way; callbacks of older ones are stale
  bool connecting_ = false;
  bool shut_ = false;
  std::atomic<bool> retry_asked_{false};   // one request on the strand at a time
  std::shared_ptr<H2Connection> current_;  // new calls go here once it is ready
  std::vector<std::shared_ptr<H2Connection>> draining_;
  std::deque<std::shared_ptr<H2Call>> pending_;
  const std::shared_ptr<H2Load> load_ = std::make_shared<H2Load>();
};

}  // namespace morvalen::server_grpc

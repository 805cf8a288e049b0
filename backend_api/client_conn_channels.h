// The long-lived grpc++ channels that backend connection handles share. Making a channel costs
// about as much as a few hundred calls, so handles never get one of their own: each target has a
// small fixed set of channels, kept on separate HTTP/2 connections by a distinguishing channel
// argument (one HTTP/2 connection carries only so many calls per second), and handed out
// round-robin. A target's channels live while any handle to it does and go with the last one.
//
// Thread-safety: AcquireChannel may be called from any thread; a SharedChannel may be used from
// any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <grpcpp/channel.h>
#include <grpcpp/impl/rpc_method.h>
#include <grpcpp/support/channel_arguments.h>

#include "backend_api/trace.h"

namespace morvalen::server_grpc {

inline constexpr int kChannelsPerTarget = 8;
// The channel argument that keeps the channels of one target on separate connections.
inline constexpr const char* kChannelIndexArg = "morvalen.channel_index";

class SharedChannel {
 public:
  // `on_ready` runs each time the channel becomes ready, on a thread of the library's.
  SharedChannel(const std::string& target, int index, std::function<void()> on_ready = {});
  SharedChannel(const SharedChannel&) = delete;
  SharedChannel& operator=(const SharedChannel&) = delete;
  ~SharedChannel();

  grpc::Channel& channel() { return *channel_; }
  // The exec method, registered with this channel once so that calls skip the path lookup.
  const grpc::internal::RpcMethod& exec_method() const { return exec_; }
  int index() const { return index_; }
  ChannelState State() const;
  // In transient failure, connects again now instead of when the back-off ends.
  void RetryNow();
  const std::shared_ptr<ChannelLog>& log() const { return log_; }

 private:
  const int index_;
  std::shared_ptr<grpc::Channel> channel_;
  grpc::internal::RpcMethod exec_;
  std::shared_ptr<ChannelLog> log_;
};

// One of the target's shared channels, the next in turn or a ready one (channel_choice.h); made
// when its turn finds it released.
std::shared_ptr<SharedChannel> AcquireChannel(const std::string& target);

// The arguments of the index-th channel to `target`: no idle time-out (the connection has no idle
// state), no retries, no library receive limit (the stub checks the limit itself to report the
// size), and the proxy the service decided on, or none.
grpc::ChannelArguments ChannelArgsFor(const std::string& target, int index);

}  // namespace morvalen::server_grpc

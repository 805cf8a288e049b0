#include "backend_api/client_conn_channels.h"

#include <grpc/support/time.h>
#include <grpcpp/completion_queue.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include <array>
#include <atomic>
#include <climits>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "backend_api/channel_choice.h"
#include "backend_api/client_conn_proxy.h"

namespace morvalen::server_grpc {
namespace {

// Follows the state of every shared channel on one thread of its own and writes the changes to
// the channel's log. A channel whose connection dropped goes idle and would wait for the next call
// to reconnect; the watcher asks it to connect again at once, so that it reconnects by itself
// (the library's back-off still spaces the attempts).
class StateWatcher {
 public:
  static StateWatcher& Get() {
    static auto* w = new StateWatcher;  // lives until the process ends, as its thread does
    return *w;
  }

  // `on_ready` runs on the watcher's thread each time the channel becomes ready.
  void Watch(const std::shared_ptr<grpc::Channel>& channel, std::shared_ptr<ChannelLog> log,
             std::function<void()> on_ready) {
    grpc_connectivity_state state = channel->GetState(true);
    log->Record(static_cast<ChannelState>(state));
    arm(new Watched{channel, std::move(log), std::move(on_ready), state}, *channel);
  }

 private:
  struct Watched {
    std::weak_ptr<grpc::Channel> channel;  // the watch must not keep the channel alive
    std::shared_ptr<ChannelLog> log;
    std::function<void()> on_ready;
    grpc_connectivity_state last;
    // The queue hands the tag over through grpc core's own locking; this makes the hand-over
    // visible to race checkers.
    std::atomic<bool> armed{false};
  };

  StateWatcher() : thread_([this] { run(); }) { thread_.detach(); }

  void arm(Watched* w, grpc::Channel& channel) {
    grpc_connectivity_state last = w->last;
    w->armed.store(true, std::memory_order_release);  // from here on the watcher thread owns it
    channel.NotifyOnStateChange(last, gpr_inf_future(GPR_CLOCK_MONOTONIC), &cq_, w);
  }

  void run() {
    void* tag = nullptr;
    bool ok = false;
    while (cq_.Next(&tag, &ok)) {
      auto* w = static_cast<Watched*>(tag);
      w->armed.load(std::memory_order_acquire);
      std::shared_ptr<grpc::Channel> channel = w->channel.lock();
      if (!channel) {
        delete w;
        continue;
      }
      grpc_connectivity_state state = channel->GetState(false);
      if (state == GRPC_CHANNEL_IDLE) state = channel->GetState(true);
      if (state != w->last) {
        w->log->Record(static_cast<ChannelState>(state));
        w->last = state;
        if (state == GRPC_CHANNEL_READY && w->on_ready) w->on_ready();
      }
      if (state == GRPC_CHANNEL_SHUTDOWN) {
        delete w;
        continue;
      }
      arm(w, *channel);
    }
  }

  grpc::CompletionQueue cq_;
  std::thread thread_;
};

// The channels of one target live as long as any handle to the target: were each released with
// its own last handle, the pool's churn of handles under load would keep closing and reopening
// connections, and calls would wait for the new ones to connect.
struct ChannelSet {
  std::array<std::shared_ptr<SharedChannel>, kChannelsPerTarget> slots;  // each made on its turn
};

struct TargetChannels {
  std::weak_ptr<ChannelSet> set;
  unsigned next = 0;
};

struct Registry {
  std::mutex mtx;
  std::unordered_map<std::string, TargetChannels> targets;
};

Registry& registry() {
  static auto* r = new Registry;
  return *r;
}

void retryWaitingSiblings(const std::weak_ptr<ChannelSet>& weak) {
  std::lock_guard lock(registry().mtx);  // slots are made under it
  if (std::shared_ptr<ChannelSet> set = weak.lock()) RetryWaitingSiblings(set->slots);
}

}  // namespace

grpc::ChannelArguments ChannelArgsFor(const std::string& target, int index) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_CLIENT_IDLE_TIMEOUT_MS, INT_MAX);
  args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
  args.SetMaxReceiveMessageSize(-1);
  args.SetInt(kChannelIndexArg, index);
  std::string proxy = ProxyForAddress(target);
  if (proxy.empty()) {
    args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  } else {
    args.SetString(GRPC_ARG_HTTP_PROXY, proxy);
  }
  return args;
}

SharedChannel::SharedChannel(const std::string& target, int index, std::function<void()> on_ready)
    : index_(index),
      channel_(grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(),
                                         ChannelArgsFor(target, index))),
      exec_(kExecMethodPath, grpc::internal::RpcMethod::NORMAL_RPC, channel_),
      log_(std::make_shared<ChannelLog>(target, index)) {
  RegisterChannelLog(log_);
  StateWatcher::Get().Watch(channel_, log_, std::move(on_ready));
}

SharedChannel::~SharedChannel() { log_->Record(ChannelState::kShutdown); }

void SharedChannel::RetryNow() {
  grpc::experimental::ChannelResetConnectionBackoff(channel_.get());
}

ChannelState SharedChannel::State() const {
  return static_cast<ChannelState>(channel_->GetState(false));
}

std::shared_ptr<SharedChannel> AcquireChannel(const std::string& target) {
  Registry& r = registry();
  std::lock_guard lock(r.mtx);
  TargetChannels& t = r.targets[target];
  std::shared_ptr<ChannelSet> set = t.set.lock();
  if (!set) {
    set = std::make_shared<ChannelSet>();
    t.set = set;
  }
  int index = static_cast<int>(t.next++ % kChannelsPerTarget);
  std::shared_ptr<SharedChannel>& slot = set->slots[index];
  if (!slot) {
    slot = std::make_shared<SharedChannel>(
        target, index, [weak = std::weak_ptr<ChannelSet>(set)] { retryWaitingSiblings(weak); });
  }
  // The handle keeps the whole set alive while it points at its own channel.
  return std::shared_ptr<SharedChannel>(set, ChooseChannel(set->slots, index));
}

}  // namespace morvalen::server_grpc

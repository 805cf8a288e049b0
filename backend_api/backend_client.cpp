#include "backend_api/backend_client.h"

#include <google/protobuf/stubs/common.h>
#include <google/protobuf/stubs/logging.h>

#include <boost/asio/post.hpp>
#include <chrono>
#include <utility>

#include "backend_api/conn_handle.h"
#include "backend_api/server_grpc.pb.h"
#include "backend_api/status.h"
#include "commons/log/log.h"

namespace morvalen::server_grpc {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr auto kRebalancePeriod = 1s;
// How long Shutdown lets the I/O threads finish closing their transports.
constexpr auto kShutdownLimit = 5s;

// The protocol-buffer runtime complains below the fatal level about data it was handed (a backend
// reply with invalid UTF-8, for one): such replies already fail as values, so only a fatal entry,
// which ends the process, is kept.
void logProtobuf(google::protobuf::LogLevel level, const char* filename, int line,
                 const std::string& message) {
  if (level < google::protobuf::LOGLEVEL_FATAL) return;
  log::Printf("protobuf: %s:%d: %s", filename, line, message.c_str());
}

// The runtime's settings are the process's: setting them again for another client changes nothing.
void setUpProtobuf() {
  GOOGLE_PROTOBUF_VERIFY_VERSION;
  google::protobuf::SetLogHandler(logProtobuf);
  // The generated code registers the file "server_grpc.proto" and its messages with the runtime's
  // generated pool; touching the descriptors makes sure that has happened before the first call.
  ServerInput::descriptor();
  ServerParam::descriptor();
  ServerOutput::descriptor();
}

}  // namespace

BackendClient::BackendClient() {
  setUpProtobuf();
  for (int i = 0; i < kIoThreads; ++i) {
    auto t = std::make_unique<IoThread>();
    // A timer makes the context's poller and timer queue now: made later, when a transport needs
    // them, they could fail for want of descriptors.
    asio::steady_timer warm(t->io);
    t->thread = std::thread([t = t.get()] {
      t->io.run();
      t->ended.set_value();
    });
    threads_.push_back(std::move(t));
  }
  rebalance_.emplace(threads_.front()->io);
  armRebalance();
}

BackendClient::~BackendClient() { Shutdown(); }

Result<std::shared_ptr<ClientConn>> Dial(BackendClient& client, const std::string& target) {
  return client.Dial(target);
}

Result<std::shared_ptr<ClientConn>> BackendClient::Dial(const std::string& text) {
  try {
    std::shared_ptr<Target> target;
    {
      std::lock_guard lock(mtx_);
      if (shut_) return StatusError(kCanceled, kConnectionClosing);
      std::shared_ptr<Target>& known = targets_[text];
      if (!known) {
        known = std::make_shared<Target>(
            text, TargetServices{common_, &resolver_, [this] { return nextExecutor(); }});
      }
      target = known;
    }
    Result<std::shared_ptr<Transport>> transport = target->AcquireTransport();
    if (!transport.ok()) return transport.error();
    return std::shared_ptr<ClientConn>(
        std::make_shared<ConnHandle>(std::move(target), std::move(*transport)));
  } catch (const std::exception&) {
    // Out of memory, or of what a new transport needs: the caller answers with an error.
    return StatusError(kUnavailable, kConnectionUnavailable);
  }
}

void BackendClient::Shutdown() {
  std::vector<std::shared_ptr<Target>> targets;
  {
    std::lock_guard lock(mtx_);
    if (shut_) return;
    shut_ = true;
    for (auto& [text, target] : targets_) targets.push_back(target);
  }
  for (auto& t : targets) t->Shutdown();
  asio::post(threads_.front()->io, [this] { rebalance_->cancel(); });
  // The threads run until the transports' shutdowns have run and their I/O has ended.
  for (auto& t : threads_) t->work.reset();
  for (auto& t : threads_) {
    if (t->done.wait_for(kShutdownLimit) != std::future_status::ready) t->io.stop();
  }
  for (auto& t : threads_) t->thread.join();
  resolver_.Stop();
  for (auto& t : targets) t->ReleaseShared();
  std::lock_guard lock(mtx_);
  targets_.clear();
}

H2Strand BackendClient::nextExecutor() {
  unsigned i = next_thread_.fetch_add(1, std::memory_order_relaxed) % threads_.size();
  return threads_[i]->io.get_executor();
}

void BackendClient::armRebalance() {
  rebalance_->expires_after(kRebalancePeriod);
  rebalance_->async_wait([this](boost::system::error_code ec) {
    if (ec) return;
    std::vector<std::shared_ptr<Target>> targets;
    {
      std::lock_guard lock(mtx_);
      if (shut_) return;
      for (auto& [text, target] : targets_) targets.push_back(target);
    }
    for (auto& t : targets) t->Rebalance();
    armRebalance();
  });
}

}  // namespace morvalen::server_grpc

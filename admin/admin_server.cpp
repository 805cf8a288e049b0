#include "admin/admin_server.h"

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <utility>

#include "admin/exposition.h"
#include "commons/log/log.h"

namespace morvalen::admin {
namespace {

namespace bhttp = boost::beast::http;

constexpr std::string_view kOk = "ok\n";
constexpr std::string_view kDraining = "draining\n";
constexpr std::string_view kOverloaded = "overloaded\n";
constexpr std::string_view kBackendUnavailable = "backend unavailable\n";
constexpr std::string_view kStalled = "I/O thread stalled\n";
// How long a stop waits for the answers in progress on the admin listener's connections.
constexpr std::chrono::seconds kStopGrace{2};

bool isReadOnly(const http::Request& request) {
  return request.method() == bhttp::verb::get || request.method() == bhttp::verb::head;
}

}  // namespace

AdminServer::AdminServer(const Metrics& metrics, Readiness readiness,
                         std::vector<PostToThread> io_threads)
    : metrics_(metrics),
      readiness_(std::move(readiness)),
      io_threads_(std::move(io_threads)),
      listener_(table_, 1) {
  handle("/healthz", [this](http::Exchange& ex) { return health(ex); });
  handle("/readyz", [this](http::Exchange& ex) -> Task<void> {
    const std::string reason = NotReadyReason(Metrics::Clock::now());
    if (reason.empty()) {
      http::PlainTextResponse(ex.response(), http::Status::ok, kOk);
    } else {
      http::PlainTextResponse(ex.response(), http::Status::service_unavailable, reason);
    }
    co_return;
  });
  handle("/metrics", [this](http::Exchange& ex) -> Task<void> {
    http::PlainTextResponse(ex.response(), http::Status::ok, metrics_.Render());
    ex.response().set(bhttp::field::content_type, kExpositionContentType);
    co_return;
  });
}

// A std::thread destroyed while joinable terminates the process, so the thread is joined first.
AdminServer::~AdminServer() { Stop(); }

void AdminServer::handle(const std::string& path,
                         std::function<Task<void>(http::Exchange&)> answer) {
  table_.Handle(path, [answer = std::move(answer)](http::Exchange& ex) -> Task<void> {
    if (!isReadOnly(ex.request().message)) {
      http::PlainTextResponse(ex.response(), http::Status::method_not_allowed,
                              "405 method not allowed\n");
      ex.response().set(bhttp::field::allow, "GET, HEAD");
      co_return;
    }
    ex.response().set(bhttp::field::cache_control, "no-store");
    co_await answer(ex);
  });
}

// A wedged I/O thread serves nobody, while this thread would still answer for it: each probe
// asks every I/O thread to run a task.
Task<void> AdminServer::health(http::Exchange& ex) const {
  // Taken first: g++ 12 miscompiles a co_await inside an if condition.
  const size_t stalled = co_await StalledThreads(io_threads_, kLivenessLimit);
  if (stalled > 0) {
    http::PlainTextResponse(ex.response(), http::Status::service_unavailable, kStalled);
  } else {
    http::PlainTextResponse(ex.response(), http::Status::ok, kOk);
  }
}

Error AdminServer::Start(const std::string& addr) {
  // thread_ stays joinable after Serve returns on an error, so a new Start needs a Stop first.
  if (thread_.joinable()) return Error::New("the admin listener is serving already");
  if (Error err = listener_.Listen(addr); !err.ok()) return err;
  thread_ = std::thread([this] {
    Error err = listener_.Serve();
    if (!err.ok()) log::Println("Admin listener stopped: " + err.Text());
  });
  return {};
}

void AdminServer::Stop() {
  if (!thread_.joinable()) return;
  // Probes and scrapers on keep-alive connections get the answer in progress, then a close;
  // one that does not read it within the grace is cut off.
  auto closed = std::make_shared<std::promise<void>>();
  std::future<void> allClosed = closed->get_future();
  listener_.Drain([closed] { closed->set_value(); });
  allClosed.wait_for(kStopGrace);
  listener_.Stop();
  thread_.join();
}

std::string AdminServer::NotReadyReason(Metrics::Clock::time_point now) const {
  if (readiness_.draining && readiness_.draining()) return std::string(kDraining);
  if (readiness_.overloaded && readiness_.overloaded()) return std::string(kOverloaded);
  if (readiness_.backend_connected && readiness_.backend_connected()) return {};
  const auto last = metrics_.LastBackendSuccess();
  if (last && now - *last < kRecentBackendSuccess) return {};
  return std::string(kBackendUnavailable);
}

}  // namespace morvalen::admin

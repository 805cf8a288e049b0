/*
 * Answers probes and scrapes over plain HTTP from a thread of its own. The constructor fills the
 * handler table, wrapping the handlers in one check for GET or HEAD; Start then binds on the
 * caller's thread and serves on the new one. Readiness is worked out at the time of a request,
 * from the callbacks and the last backend success held in the metrics. Stop must end serving
 * before what the callbacks read is destroyed.
 */
#include "admin/admin_server.h"

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>
#include <utility>

#include "admin/exposition.h"
#include "commons/log/log.h"

namespace morvalen::admin {
namespace {

namespace bhttp = boost::beast::http;

constexpr std::string_view kOk = "ok\n";
constexpr std::string_view kDraining = "draining\n";
constexpr std::string_view kBackendUnavailable = "backend unavailable\n";

bool isReadOnly(const http::Request& request) {
  return request.method() == bhttp::verb::get || request.method() == bhttp::verb::head;
}

}  // namespace

AdminServer::AdminServer(const Metrics& metrics, Readiness readiness)
    : metrics_(metrics), readiness_(std::move(readiness)), listener_(table_, 1) {
  handle("/healthz",
         [](http::Exchange& ex) { http::PlainTextResponse(ex.response(), http::Status::ok, kOk); });
  handle("/readyz", [this](http::Exchange& ex) {
    const std::string reason = NotReadyReason(Metrics::Clock::now());
    if (reason.empty()) {
      http::PlainTextResponse(ex.response(), http::Status::ok, kOk);
    } else {
      http::PlainTextResponse(ex.response(), http::Status::service_unavailable, reason);
    }
  });
  handle("/metrics", [this](http::Exchange& ex) {
    http::PlainTextResponse(ex.response(), http::Status::ok, metrics_.Render());
    // set replaces a field that is already there, so this comes after PlainTextResponse and its
    // value stands.
    ex.response().set(bhttp::field::content_type, kExpositionContentType);
  });
}

// A std::thread destroyed while joinable terminates the process, so the thread is joined first.
AdminServer::~AdminServer() { Stop(); }

void AdminServer::handle(const std::string& path, std::function<void(http::Exchange&)> answer) {
  table_.Handle(path, [answer = std::move(answer)](http::Exchange& ex) -> Task<void> {
    if (!isReadOnly(ex.request().message)) {
      http::PlainTextResponse(ex.response(), http::Status::method_not_allowed,
                              "405 method not allowed\n");
      ex.response().set(bhttp::field::allow, "GET, HEAD");
      co_return;
    }
    ex.response().set(bhttp::field::cache_control, "no-store");
    answer(ex);
    co_return;
  });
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
  listener_.Stop();
  thread_.join();
}

std::string AdminServer::NotReadyReason(Metrics::Clock::time_point now) const {
  if (readiness_.draining && readiness_.draining()) return std::string(kDraining);
  if (readiness_.backend_connected && readiness_.backend_connected()) return {};
  // The comparison is strict: a success 4 s ago still counts as ready, one exactly 5 s ago does
  // not.
  const auto last = metrics_.LastBackendSuccess();
  if (last && now - *last < kRecentBackendSuccess) return {};
  return std::string(kBackendUnavailable);
}

}  // namespace morvalen::admin

#include "drain.h"

#include <signal.h>

#include <boost/asio/post.hpp>
#include <string>

#include "commons/log/log.h"

namespace morvalen {
namespace {

namespace asio = boost::asio;

const char* signalName(int signal) { return signal == SIGINT ? "SIGINT" : "SIGTERM"; }

}  // namespace

Drain::Drain(http::Listener& listener, server::Server& server, std::chrono::seconds timeout)
    : listener_(listener), server_(server), timeout_(timeout) {}

Drain::~Drain() {
  io_.stop();
  if (thread_.joinable()) thread_.join();
}

void Drain::Start() {
  // Installed here, on the starting thread, so that a signal from now on is the drain's.
  signals_.add(SIGTERM);
  signals_.add(SIGINT);
  awaitSignal();
  thread_ = std::thread([this] { io_.run(); });
}

void Drain::awaitSignal() {
  signals_.async_wait([this](const boost::system::error_code& ec, int signal) {
    if (ec) return;
    onSignal(signal);
    awaitSignal();
  });
}

void Drain::onSignal(int signal) {
  if (draining_.exchange(true)) {
    finish();  // a second signal: what is still open is dropped now
    return;
  }
  listener_.StopAccepting();
  const server::DrainProgress now = server_.GetDrainProgress();
  log::Printf("%s: draining %zu clients, at most %llds", signalName(signal), now.open,
              static_cast<long long>(timeout_.count()));
  deadline_.expires_after(timeout_);
  deadline_.async_wait([this](const boost::system::error_code& ec) {
    if (!ec) finish();
  });
  // The last disconnect runs on an I/O thread: the end is taken up on the drain's own.
  listener_.Drain([this] { asio::post(io_, [this] { onGone(false); }); });
  server_.Drain([this] { asio::post(io_, [this] { onGone(true); }); });
}

void Drain::onGone(bool clients) {
  (clients ? clientsGone_ : connectionsGone_) = true;
  if (clientsGone_ && connectionsGone_) finish();
}

void Drain::finish() {
  if (finished_) return;
  finished_ = true;
  deadline_.cancel();
  const server::DrainProgress end = server_.GetDrainProgress();
  log::Printf("Drained: %zu clients closed, %zu dropped", end.closed, end.open);
  listener_.Stop();
}

}  // namespace morvalen

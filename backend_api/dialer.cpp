/*
 * Tries the addresses one at a time: next races a connect against a timer, connected opens the
 * tunnel if one is wanted, and failed moves on to the following address until finish hands over
 * the outcome. The steps share one socket, one timer and the index at_. step_ changes whenever a
 * step starts or ends, so a callback carrying an older number does nothing. Pending callbacks hold
 * a shared_ptr to the Dialer, so a shared_ptr must own it before Start.
 */
#include "backend_api/dialer.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <utility>

#include "backend_api/h2/h2_tunnel.h"

namespace morvalen::server_grpc {
namespace {

namespace asio = boost::asio;

bool lacksResources(const boost::system::error_code& ec) {
  // Error numbers mean something only within their category, so asio's own errors must not be
  // compared with errno values.
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case EADDRNOTAVAIL:  // no local port left
      return true;
    default:
      return false;
  }
}

}  // namespace

Dialer::Dialer(H2Strand strand, std::optional<Tunnel> tunnel)
    : strand_(std::move(strand)), tunnel_(std::move(tunnel)), socket_(strand_), timer_(strand_) {}

void Dialer::Start(std::vector<Address> addresses, std::chrono::steady_clock::time_point deadline,
                   Done done) {
  addresses_ = std::move(addresses);
  deadline_ = deadline;
  done_ = std::move(done);
  if (addresses_.empty()) return finish(std::nullopt, ConnectFailure{"no address to connect to"});
  next();
}

void Dialer::Cancel() {
  if (finished_) return;
  // Closing the socket completes the pending connect with an error; were its step still current,
  // failed would go on to the next address.
  ++step_;
  boost::system::error_code ec;
  socket_.close(ec);
  timer_.cancel();
  finish(std::nullopt, ConnectFailure{"cancelled", true});
}

void Dialer::next() {
  const Address& a = addresses_[at_];
  const uint64_t step = ++step_;
  boost::system::error_code ec;
  socket_.close(ec);
  socket_.open(a.endpoint.protocol(), ec);
  if (ec) {
    // A lack of resources ends the attempt without blaming the address; another error, such as an
    // unsupported address family, counts against it and the next one is tried.
    return failed(ConnectFailure{"socket: " + ec.message(), lacksResources(ec)},
                  !lacksResources(ec));
  }
  auto limit = deadline_;
  // With three addresses and 20 seconds left, the first two get 2 seconds each and the last at
  // least 16; a nearer deadline shortens any of them.
  if (at_ + 1 < addresses_.size()) {
    limit = std::min(limit, std::chrono::steady_clock::now() + kPerAddressLimit);
  }
  timer_.expires_at(limit);
  timer_.async_wait(
      asio::bind_executor(strand_, [self = shared_from_this(), step](boost::system::error_code ec) {
        // Cancelling cannot recall an expiry that is already queued: it arrives without an error,
        // and only the step number shows that it is stale.
        if (ec || step != self->step_) return;
        const std::string& at = self->addresses_[self->at_].text;
        self->failed(ConnectFailure{"connect " + at + ": timed out"}, true);
      }));
  socket_.async_connect(
      a.endpoint,
      asio::bind_executor(strand_, [self = shared_from_this(), step](boost::system::error_code ec) {
        if (step != self->step_) return;
        self->timer_.cancel();
        if (!ec) return self->connected();
        const std::string& at = self->addresses_[self->at_].text;
        self->failed(ConnectFailure{"connect " + at + ": " + ec.message(), lacksResources(ec)},
                     !lacksResources(ec));
      }));
}

void Dialer::connected() {
  const uint64_t step = ++step_;
  if (!tunnel_) return finish(Connected{std::move(socket_), addresses_[at_], {}, untried()}, {});
  OpenTunnel(socket_, strand_, tunnel_->authority, tunnel_->userinfo,
             [self = shared_from_this(), step](bool ok, std::string early) {
               if (step != self->step_) return;
               if (!ok) {
                 // With a tunnel the address is the proxy's, so it is the proxy that gets listed
                 // as failed.
                 return self->failed(
                     ConnectFailure{"proxy " + self->addresses_[self->at_].text +
                                    " did not open a tunnel to " + self->tunnel_->authority},
                     true);
               }
               self->finish(Connected{std::move(self->socket_), self->addresses_[self->at_],
                                      std::move(early), self->untried()},
                            {});
             });
}

// Needs at_ to be a valid index: at 0 of three addresses it returns the last two, at 2 none.
std::vector<Address> Dialer::untried() const {
  return std::vector<Address>(addresses_.begin() + static_cast<std::ptrdiff_t>(at_) + 1,
                              addresses_.end());
}

void Dialer::failed(ConnectFailure failure, bool backends_doing) {
  ++step_;
  boost::system::error_code ec;
  socket_.close(ec);
  // Must come before at_ advances, or the wrong address would be recorded.
  if (backends_doing) failed_.push_back(addresses_[at_]);
  const bool more = ++at_ < addresses_.size();
  if (failure.local || !more || std::chrono::steady_clock::now() >= deadline_) {
    return finish(std::nullopt, std::move(failure));
  }
  next();
}

void Dialer::finish(std::optional<Connected> connected, ConnectFailure failure) {
  // The first outcome wins, so a later Cancel cannot run Done twice.
  if (finished_) return;
  finished_ = true;
  timer_.cancel();
  Done done = std::move(done_);
  // Never inline from Start or Cancel: the caller is still in the middle of its own step.
  asio::post(strand_, [done = std::move(done), connected = std::move(connected),
                       failure = std::move(failure), failed = std::move(failed_)]() mutable {
    if (done) done(std::move(connected), std::move(failure), std::move(failed));
  });
}

}  // namespace morvalen::server_grpc

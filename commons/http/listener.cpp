/*
 * Turns a textual address into a listening socket and deals accepted connections out in turn over
 * several io_contexts, each run by one thread. Listen has to succeed before Serve, which blocks:
 * the calling thread runs context 0 with the accept loop, and each other context gets a thread of
 * its own. A socket is tied to its context when it is accepted and its coroutine is spawned there,
 * so while Serve runs a connection and its OpenConnections set stay on one thread and need no
 * lock. StopAccepting, Drain and Stop act from outside by posting to the contexts or stopping
 * them.
 */
#include "commons/http/listener.h"

#include <sched.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <chrono>

#include "commons/fault.h"
#include "commons/http/session.h"

namespace morvalen::http {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

struct HostPort {
  std::string host;
  uint16_t port = 0;
};

// Splits at the last colon, so "[::1]:80" gives host "::1" and port 80 once the brackets are off.
// ":8080" gives an empty host, which Listen takes as all interfaces.
Result<HostPort> splitHostPort(const std::string& addr) {
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) {
    return Error::New("listen tcp: address " + addr + ": missing port in address");
  }
  HostPort out;
  out.host = addr.substr(0, colon);
  if (out.host.size() >= 2 && out.host.front() == '[' && out.host.back() == ']') {
    out.host = out.host.substr(1, out.host.size() - 2);
  }
  std::string_view port(addr.data() + colon + 1, addr.size() - colon - 1);
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // The number must fill the whole port text: "80x" stops at the x and fails, and 99999 parses but
  // is out of range.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535) {
    return Error::New("listen tcp: address " + addr + ": invalid port");
  }
  out.port = static_cast<uint16_t>(value);
  return out;
}

// A literal address needs no lookup. A name is resolved synchronously, and the first result alone
// is used.
Result<tcp::endpoint> resolve(asio::io_context& ctx, const HostPort& hp, const std::string& addr) {
  boost::system::error_code ec;
  auto address = asio::ip::make_address(hp.host, ec);
  if (!ec) return tcp::endpoint(address, hp.port);
  tcp::resolver resolver(ctx);
  auto results = resolver.resolve(hp.host, std::to_string(hp.port), ec);
  if (ec || results.empty()) {
    return Error::New("listen tcp: lookup " + hp.host + ": " +
                      (ec ? ec.message() : std::string("no such host")) + " (" + addr + ")");
  }
  return results.begin()->endpoint();
}

// Each step runs only while ec is clear, so the message names the first failure. A failed acceptor
// is closed again, which lets Listen open the same object a second time for IPv4.
Error openAcceptor(tcp::acceptor& acceptor, const tcp::endpoint& endpoint, bool dual_stack) {
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec && dual_stack) acceptor.set_option(asio::ip::v6_only(false), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    return Error::New("listen tcp " + endpoint.address().to_string() + ":" +
                      std::to_string(endpoint.port()) + ": " + ec.message());
  }
  return {};
}

// Failures that pass once the machine has breathed: running out of descriptors or buffers, or a
// peer or network that failed the connection before it was accepted.
bool isTransient(const boost::system::error_code& ec) {
  const Fault fault = Classify(ec);
  return fault == Fault::kShortage || fault == Fault::kEnded;
}

}  // namespace

unsigned UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
  // Reached when the affinity mask cannot be read. hardware_concurrency may return 0, and a
  // listener needs at least one context.
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

Listener::Listener(const HandlerTable& table, unsigned threads) : table_(table) {
  const unsigned n = threads == 0 ? UsableCores() : threads;
  for (unsigned i = 0; i < n; ++i) {
    contexts_.emplace_back(std::make_unique<asio::io_context>(1));
    connections_.push_back(std::make_unique<OpenConnections>());
  }
}

Listener::~Listener() {
  // The acceptor belongs to context 0, so it has to go before the contexts do.
  acceptor_.reset();
  // The connections still open go with their contexts; whoever waited for them is gone already.
  for (auto& set : connections_) set->Abandon();
  // Destroying a context destroys the coroutines suspended on it, and their Registrations still
  // remove themselves from connections_, which must therefore be alive here.
  contexts_.clear();
}

Error Listener::Listen(const std::string& addr) {
  auto hp = splitHostPort(addr);
  if (!hp.ok()) return hp.error();
  acceptor_ = std::make_unique<tcp::acceptor>(*contexts_[0]);
  if (hp->host.empty()) {
    // All interfaces: one dual-stack socket, or IPv4 alone where the machine has no IPv6.
    if (openAcceptor(*acceptor_, tcp::endpoint(tcp::v6(), hp->port), true).ok()) return {};
    return openAcceptor(*acceptor_, tcp::endpoint(tcp::v4(), hp->port), false);
  }
  auto endpoint = resolve(*contexts_[0], *hp, addr);
  if (!endpoint.ok()) return endpoint.error();
  return openAcceptor(*acceptor_, *endpoint, false);
}

uint16_t Listener::Port() const {
  boost::system::error_code ec;
  return acceptor_ ? acceptor_->local_endpoint(ec).port() : 0;
}

// Called from the accept loop alone, so next_ needs no lock. With two contexts the indexes run 0,
// 1, 0, 1; a failed accept uses up a turn too.
unsigned Listener::nextThread() {
  const auto index = static_cast<unsigned>(next_);
  next_ = (next_ + 1) % contexts_.size();
  return index;
}

Task<void> Listener::acceptLoop() {
  asio::steady_timer backoff(*contexts_[0]);
  for (;;) {
    const unsigned thread = nextThread();
    asio::io_context& ctx = *contexts_[thread];
    auto [ec, socket] = co_await acceptor_->async_accept(ctx, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      // StopAccepting clears accepting_ before it closes the socket, so the aborted accept ends
      // quietly here and the contexts go on serving open connections. The break below instead
      // leads to stopping them all.
      if (!accepting_) co_return;
      if (isTransient(ec)) {
        backoff.expires_after(std::chrono::milliseconds(10));
        co_await backoff.async_wait(asio::as_tuple(asio::use_awaitable));
        continue;
      }
      accept_error_ = Error::New("accept tcp: " + ec.message());
      break;
    }
    asio::co_spawn(ctx,
                   ServeConnection(std::move(socket), table_, thread, connections_[thread].get()),
                   EndOnException("HTTP connection"));
  }
  for (auto& c : contexts_) c->stop();
}

Error Listener::Serve() {
  if (!acceptor_ || !acceptor_->is_open()) return Error::New("listener is not listening");
  using Guard = asio::executor_work_guard<asio::io_context::executor_type>;
  // A context without work would return from run at once. The guards keep idle contexts running
  // until they are stopped, even after the accept loop has ended.
  std::vector<Guard> guards;
  for (auto& c : contexts_) guards.emplace_back(c->get_executor());
  // The accept loop must not end but by StopAccepting: an exception ends the listener, loudly.
  asio::co_spawn(*contexts_[0], acceptLoop(), EndOnException("accept loop", [this] {
    accept_error_ = Error::New("accept tcp: the accept loop failed");
    for (auto& c : contexts_) c->stop();
  }));
  std::vector<std::thread> threads;
  for (size_t i = 1; i < contexts_.size(); ++i) {
    threads.emplace_back([ctx = contexts_[i].get()] { ctx->run(); });
  }
  contexts_[0]->run();
  for (auto& c : contexts_) c->stop();
  for (auto& t : threads) t.join();
  // The threads are gone, so the socket is closed here even when Stop came before the posted
  // close could run: once Serve returns, the port refuses.
  boost::system::error_code ignored;
  acceptor_->close(ignored);
  return accept_error_;
}

void Listener::StopAccepting() {
  // The exchange lets just the first caller post the close. It is posted because the accept loop
  // uses the acceptor on context 0's thread.
  if (!accepting_.exchange(false)) return;
  asio::post(*contexts_[0], [this] {
    boost::system::error_code ignored;
    if (acceptor_) acceptor_->close(ignored);
  });
}

void Listener::Drain(std::function<void()> allClosed) {
  StopAccepting();
  // Each thread drains its own connections; the last one to see its set empty reports.
  auto left = std::make_shared<std::atomic<size_t>>(contexts_.size());
  auto report = std::make_shared<std::function<void()>>(std::move(allClosed));
  for (size_t i = 0; i < contexts_.size(); ++i) {
    asio::post(*contexts_[i], [set = connections_[i].get(), left, report] {
      set->Drain([left, report] {
        // fetch_sub returns the value before the subtraction: with two contexts the first report
        // sees 2 and the last sees 1, so allClosed runs once.
        if (left->fetch_sub(1) == 1 && *report) (*report)();
      });
    });
  }
}

void Listener::Stop() {
  StopAccepting();
  for (auto& c : contexts_) c->stop();
}

}  // namespace morvalen::http

/*
 * Relays bytes between clients of a loopback port and a backend on 127.0.0.1. The constructor
 * binds the port and starts one accept loop on a private thread; each accepted client gets its own
 * backend connection and two coroutines, one per direction. The open sockets belong to that
 * thread, so CutAll and the destructor post their work to it instead of touching the sockets
 * themselves.
 */
#include "backend_api/tests/tcp_forwarder.h"

#include <array>
#include <future>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace morvalen::server_grpc::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct TcpForwarder::State {
  explicit State(asio::io_context& io)
      : acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
  tcp::acceptor acceptor;
  std::vector<std::shared_ptr<tcp::socket>> sockets;  // touched on the io thread only
};

namespace {

// Copies one direction until a read or write fails or the stream ends, then closes both sockets.
// That makes the pending read of the opposite pipe fail, so the pair ends together.
asio::awaitable<void> pipe(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
  std::array<char, 16384> buf;
  for (;;) {
    boost::system::error_code ec;
    size_t n = co_await from->async_read_some(asio::buffer(buf),
                                              asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    co_await asio::async_write(*to, asio::buffer(buf.data(), n),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
  }
  boost::system::error_code ignored;
  from->close(ignored);
  to->close(ignored);
}

asio::awaitable<void> acceptLoop(std::shared_ptr<TcpForwarder::State> state, int target_port) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    boost::system::error_code ec;
    auto client = std::make_shared<tcp::socket>(ex);
    co_await state->acceptor.async_accept(*client, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    auto backend = std::make_shared<tcp::socket>(ex);
    co_await backend->async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                                                  static_cast<unsigned short>(target_port)),
                                    asio::redirect_error(asio::use_awaitable, ec));
    // If the backend refuses, the client socket loses its last owner here and closes; the loop
    // goes on accepting.
    if (ec) continue;
    state->sockets.push_back(client);
    state->sockets.push_back(backend);
    asio::co_spawn(ex, pipe(client, backend), asio::detached);
    asio::co_spawn(ex, pipe(backend, client), asio::detached);
  }
}

}  // namespace

TcpForwarder::TcpForwarder(int target_port) : state_(std::make_shared<State>(io_)) {
  port_ = state_->acceptor.local_endpoint().port();
  // Spawned before the thread starts, so that run() finds work and does not return at once.
  asio::co_spawn(io_, acceptLoop(state_, target_port), asio::detached);
  thread_ = std::thread([this] { io_.run(); });
}

TcpForwarder::~TcpForwarder() {
  asio::post(io_, [s = state_] {
    boost::system::error_code ignored;
    s->acceptor.close(ignored);
    for (auto& sock : s->sockets) sock->close(ignored);
  });
  thread_.join();  // every coroutine ends once its socket is closed, and then run() returns
}

void TcpForwarder::CutAll(bool reset) {
  std::promise<void> done;
  asio::post(io_, [s = state_, reset, &done] {
    boost::system::error_code ignored;
    for (auto& sock : s->sockets) {
      // Linger with a zero timeout makes close() send a reset instead of an orderly end of stream.
      if (reset) sock->set_option(tcp::socket::linger(true, 0), ignored);
      sock->close(ignored);
    }
    s->sockets.clear();
    done.set_value();
  });
  // The posted lambda refers to `done` on this stack, so the wait is required; it also means the
  // connections are closed when CutAll returns.
  done.get_future().wait();
}

}  // namespace morvalen::server_grpc::testing

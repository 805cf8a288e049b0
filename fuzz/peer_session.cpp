/*
 * Plays an input to a server coroutine over a socket pair and collects the answer. RunPeerSession
 * starts three coroutines on one io_context: the server, WriteInput and Drain. They share the peer
 * socket, the session and a Progress by reference, all locals of RunPeerSession, so they have to
 * end before it returns. The flags in Progress then tell a finished session from one that ran into
 * the time limit.
 */
#include "fuzz/peer_session.h"

#include <sys/socket.h>

#include <algorithm>
#include <exception>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "fuzz/property.h"

namespace morvalen::fuzz {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// An exception that escapes a coroutine of the session is a finding: it leaves the run.
void Rethrow(std::exception_ptr exception) {
  if (exception) std::rethrow_exception(exception);
}

// Each flag is set as the last step of its coroutine. They are needed because run_for returns in
// the same way when the work is done and when the time is up.
struct Progress {
  bool served = false;
  bool written = false;
  bool drained = false;
  bool done() const { return served && written && drained; }
};

// With a chunk of 4, ten bytes go out as 4, 4 and 2.
Task<void> WriteInput(tcp::socket& peer, std::string_view input, size_t chunk, Progress& progress) {
  while (!input.empty()) {
    const size_t n = chunk == 0 ? input.size() : std::min(chunk, input.size());
    auto [ec, written] = co_await asio::async_write(peer, asio::buffer(input.data(), n), kNoThrow);
    if (ec) break;  // the server closed early: the rest cannot matter
    input.remove_prefix(n);
    // Posting to the executor lets handlers that are already queued, such as the server's read,
    // run before the next piece is written.
    if (!input.empty()) co_await asio::post(peer.get_executor(), asio::use_awaitable);
  }
  boost::system::error_code ignored;
  peer.shutdown(tcp::socket::shutdown_send, ignored);
  progress.written = true;
}

Task<void> Drain(tcp::socket& peer, PeerSession& session, size_t max_output, Progress& progress) {
  char buffer[16384];
  for (;;) {
    auto [ec, n] = co_await peer.async_read_some(asio::buffer(buffer), kNoThrow);
    // Tested before the append, so the output kept never exceeds max_output.
    if (session.output.size() + n > max_output) {
      session.error = Broken("the server wrote more than " + std::to_string(max_output) +
                             " bytes for one input");
      break;
    }
    session.output.append(buffer, n);
    if (ec) break;
  }
  progress.drained = true;
}

}  // namespace

PeerSession RunPeerSession(asio::io_context& ioc, std::string_view input, ServeFunc serve,
                           const PeerSessionOptions& options) {
  PeerSession session;
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    session.error = Error::New("socketpair failed");
    return session;
  }
  tcp::socket server(ioc);
  tcp::socket peer(ioc);
  boost::system::error_code ec;
  server.assign(tcp::v4(), fds[0], ec);
  peer.assign(tcp::v4(), fds[1], ec);
  Progress progress;
  // A context that ran out of work stays stopped, and run_for would return at once without this.
  ioc.restart();
  asio::co_spawn(
      ioc,
      [&, s = std::move(server)]() mutable -> Task<void> {
        co_await serve(std::move(s));
        progress.served = true;
      },
      Rethrow);
  asio::co_spawn(ioc, WriteInput(peer, input, options.chunk, progress), Rethrow);
  asio::co_spawn(ioc, Drain(peer, session, options.max_output, progress), Rethrow);
  ioc.run_for(options.limit);
  if (!progress.done()) {
    // Unblock whatever waits on the peer, let it unwind, and report.
    peer.close(ec);
    ioc.run_for(std::chrono::seconds(1));
    // An earlier error is kept: once Drain stops at the output limit, a server blocked on writing
    // is only its consequence.
    if (session.error.ok()) {
      session.error =
          Broken(std::string("hang: the session did not end (") +
                 (progress.served ? "" : "server ") + (progress.written ? "" : "writer ") +
                 (progress.drained ? "" : "reader ") + "still running)");
    }
  }
  return session;
}

}  // namespace morvalen::fuzz

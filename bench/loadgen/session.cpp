#include "bench/loadgen/session.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <string>
#include <string_view>

namespace morvalen::loadgen {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// Sequence numbers are unique per connection: the connection's index in the high digits.
constexpr uint64_t kSeqPerConnection = 10000000;

std::chrono::nanoseconds Timeout(const Worker& w) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double>(w.options.timeout_s));
}

std::string_view View(const beast::flat_buffer& buffer) {
  return {static_cast<const char*>(buffer.data().data()), buffer.size()};
}

// Keeps the worker's table of open connections and its live count right whatever way a
// coroutine leaves.
class Tracked {
 public:
  Tracked(Worker& w, std::shared_ptr<Ws> ws) : w_(w), ws_(std::move(ws)) {
    w_.Track(ws_.get());
    w_.alive.fetch_add(1, std::memory_order_relaxed);
  }
  ~Tracked() {
    w_.Untrack(ws_.get());
    w_.alive.fetch_sub(1, std::memory_order_relaxed);
  }
  Tracked(const Tracked&) = delete;
  Tracked& operator=(const Tracked&) = delete;
  Ws& ws() { return *ws_; }

 private:
  Worker& w_;
  std::shared_ptr<Ws> ws_;
};

Task<void> WaitForGo(Worker& w) {
  if (!w.released) co_await w.go.async_wait(kNoThrow);
}

struct Exchange {
  bool io_ok = false;
  Verdict verdict = Verdict::kWrong;
  Clock::time_point sent, done;
  std::string failure;  // what went wrong when !io_ok
};

// One request and its answer; the buffers belong to the connection and are reused.
Task<Exchange> RoundTrip(Worker& w, Ws& ws, uint64_t seq, std::string& request,
                         beast::flat_buffer& answer, std::string& scratch) {
  Exchange x;
  w.wire.BuildRequest(seq, request);
  answer.clear();
  x.sent = Clock::now();
  auto [write_ec, written] = co_await ws.async_write(asio::buffer(request), kNoThrow);
  if (write_ec) {
    x.failure = "write: " + write_ec.message();
    co_return x;
  }
  auto [read_ec, read] = co_await ws.async_read(answer, kNoThrow);
  x.done = Clock::now();
  if (read_ec) {
    x.failure = "read: " + read_ec.message();
    co_return x;
  }
  x.io_ok = true;
  x.verdict = w.wire.Check(seq, View(answer), scratch);
  co_return x;
}

// A connection lost while the run still wanted it; one closed at the end is no loss.
void Lost(Worker& w, const Exchange& x) {
  if (w.closing || w.ShouldStop(Clock::now())) return;
  ++w.counters.dropped;
  w.counters.Note(w.counters.first_failure, x.failure);
}

void ShutDown(Ws& ws) {
  boost::system::error_code ignored;
  beast::get_lowest_layer(ws).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  beast::get_lowest_layer(ws).socket().close(ignored);
}

Task<void> ClosedLoop(Worker& w, std::shared_ptr<Ws> ws, uint64_t seq_base) {
  Tracked tracked(w, std::move(ws));
  co_await WaitForGo(w);
  std::string request, scratch;
  beast::flat_buffer answer;
  // Bounded: the window ends, and each answer is bounded by the stream's idle time-out.
  for (uint64_t n = 1; !w.ShouldStop(Clock::now()); ++n) {
    Exchange x = co_await RoundTrip(w, tracked.ws(), seq_base + n % kSeqPerConnection, request,
                                    answer, scratch);
    if (!x.io_ok) {
      Lost(w, x);
      break;
    }
    if (!w.Account(x.verdict, View(answer), x.sent, x.done)) break;
  }
  ShutDown(tracked.ws());
}

// Holds the connection with a read pending, which is what makes the stream answer pings.
Task<void> Hold(Worker& w, std::shared_ptr<Ws> ws, uint64_t seq_base) {
  Tracked tracked(w, std::move(ws));
  bool ok = true;
  if (w.options.idle_request) {
    std::string request, scratch;
    beast::flat_buffer answer;
    Exchange x = co_await RoundTrip(w, tracked.ws(), seq_base + 1, request, answer, scratch);
    ok = x.io_ok;
    if (ok) {
      w.latency.Record(static_cast<uint64_t>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(x.done - x.sent).count()));
      if (x.verdict == Verdict::kOk) ++w.counters.ok;
      if (x.verdict == Verdict::kError) ++w.counters.errors;
      if (x.verdict == Verdict::kWrong) ++w.counters.wrong;
    } else {
      Lost(w, x);
    }
  }
  w.attempts_done.fetch_add(1, std::memory_order_relaxed);
  if (!ok) co_return;
  bool pinged = false;
  tracked.ws().control_callback([&](websocket::frame_type kind, beast::string_view) {
    if (kind != websocket::frame_type::ping) return;
    ++w.counters.pings;
    if (!pinged) ++w.counters.pinged;
    pinged = true;
  });
  beast::flat_buffer unexpected;
  // Ends when the worker closes the socket at the end of the hold, or the gateway drops it.
  for (int messages = 0; messages < 1000; ++messages) {
    auto [ec, n] = co_await tracked.ws().async_read(unexpected, kNoThrow);
    if (ec) {
      if (!w.closing) {
        ++w.counters.dropped;
        w.counters.Note(w.counters.first_failure, "held connection lost: " + ec.message());
      }
      break;
    }
    ++w.counters.wrong;
    w.counters.Note(w.counters.first_wrong, View(unexpected));
    unexpected.clear();
  }
  tracked.ws().control_callback();
}

}  // namespace

Task<Result<std::shared_ptr<Ws>>> Open(Worker& w, bool idle) {
  auto ws = std::make_shared<Ws>(co_await asio::this_coro::executor);
  auto& tcp = beast::get_lowest_layer(*ws);
  tcp.expires_after(Timeout(w));
  auto [connect_ec] = co_await tcp.async_connect(w.endpoint, kNoThrow);
  if (connect_ec) co_return Error::New("connect: " + connect_ec.message());
  tcp.expires_never();
  tcp.socket().set_option(asio::ip::tcp::no_delay(true));
  websocket::stream_base::timeout timeouts;
  timeouts.handshake_timeout = Timeout(w);
  // An answer that does not come within the time-out ends the connection; an idle connection
  // waits as long as the gateway keeps it.
  timeouts.idle_timeout = idle ? websocket::stream_base::none() : Timeout(w);
  timeouts.keep_alive_pings = false;
  ws->set_option(timeouts);
  ws->auto_fragment(false);
  ws->secure_prng(false);
  ws->write_buffer_bytes(64 * 1024);
  ws->read_message_max(64 * 1024 * 1024);
  ws->text(true);
  const std::string host = w.options.host + ":" + std::to_string(w.options.port);
  auto [handshake_ec] = co_await ws->async_handshake(host, w.options.path, kNoThrow);
  if (handshake_ec) co_return Error::New("handshake: " + handshake_ec.message());
  co_return ws;
}

Task<void> Launch(Worker& w, int first, int stride, int count) {
  const bool idle = w.options.mode == Mode::kIdle;
  for (int i = first; i < count; i += stride) {
    Result<std::shared_ptr<Ws>> ws = co_await Open(w, idle);
    if (!ws.ok()) {
      ++w.counters.conn_failures;
      w.counters.Note(w.counters.first_failure, ws.error().Text());
      w.attempts_done.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    ++w.counters.opened;
    const uint64_t seq_base = static_cast<uint64_t>(i) * kSeqPerConnection;
    if (idle) {
      // The hold counts the attempt as done once its first request is answered.
      asio::co_spawn(w.ioc, Hold(w, std::move(*ws), seq_base), asio::detached);
    } else {
      w.attempts_done.fetch_add(1, std::memory_order_relaxed);
      asio::co_spawn(w.ioc, ClosedLoop(w, std::move(*ws), seq_base), asio::detached);
    }
  }
}

Task<void> Churn(Worker& w, uint64_t seq_base) {
  co_await WaitForGo(w);
  std::string request, scratch;
  beast::flat_buffer answer;
  asio::steady_timer pause(w.ioc);
  for (uint64_t n = 1; !w.ShouldStop(Clock::now()); ++n) {
    const Clock::time_point start = Clock::now();
    Result<std::shared_ptr<Ws>> ws = co_await Open(w, false);
    if (!ws.ok()) {
      if (start >= w.window.start) ++w.counters.conn_failures;
      w.counters.Note(w.counters.first_failure, ws.error().Text());
      pause.expires_after(std::chrono::milliseconds(1));  // no hot loop against a closed port
      co_await pause.async_wait(kNoThrow);
      continue;
    }
    ++w.counters.opened;
    Tracked tracked(w, std::move(*ws));
    Exchange x = co_await RoundTrip(w, tracked.ws(), seq_base + n % kSeqPerConnection, request,
                                    answer, scratch);
    if (!x.io_ok) {
      Lost(w, x);
      continue;
    }
    auto [close_ec] = co_await tracked.ws().async_close(websocket::close_code::normal, kNoThrow);
    (void)close_ec;  // how the gateway ends the TCP connection after the close is its business
    ShutDown(tracked.ws());
    // The whole cycle is the measured latency: connect, handshake, request, close.
    if (!w.Account(x.verdict, View(answer), start, Clock::now())) break;
  }
}

}  // namespace morvalen::loadgen

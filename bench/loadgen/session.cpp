#include "bench/loadgen/session.h"

#include <netinet/in.h>
#include <unistd.h>

#include <array>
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
// A burst reads its answer in pieces of this size, checking each as it comes.
constexpr size_t kBurstReadChunk = 64 * 1024;
// Messages a held connection may receive unasked before it gives up counting them.
constexpr int kUnexpectedLimit = 1000;

std::chrono::nanoseconds Seconds(double s) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(s));
}

std::chrono::nanoseconds Timeout(const Worker& w) { return Seconds(w.options.timeout_s); }

std::string_view View(const beast::flat_buffer& buffer) {
  return {static_cast<const char*>(buffer.data().data()), buffer.size()};
}

// A number in [0, 1) that looks random but depends only on its inputs (SplitMix64).
double Scatter(uint64_t a, uint64_t b) {
  uint64_t z = a * 0x9e3779b97f4a7c15ULL + b + 0x632be59bd9b4e019ULL;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  z ^= z >> 31;
  return static_cast<double>(z >> 11) / static_cast<double>(1ULL << 53);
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
                         beast::flat_buffer& answer) {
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
  x.verdict = w.wire.Check(seq, View(answer));
  co_return x;
}

// A connection lost while the run still wanted it; one closed at the end is no loss.
void Lost(Worker& w, std::string_view failure) {
  if (w.closing || w.ShouldStop(Clock::now())) return;
  ++w.counters.dropped;
  w.counters.Note(w.counters.first_failure, failure);
}

// A held connection lost before the run closed it: a loss whenever it happens.
void HeldLost(Worker& w, std::string_view failure) {
  if (w.closing) return;
  ++w.counters.dropped;
  w.counters.Note(w.counters.first_failure, failure);
}

void ShutDown(Ws& ws) {
  boost::system::error_code ignored;
  beast::get_lowest_layer(ws).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  beast::get_lowest_layer(ws).socket().close(ignored);
}

// Counts the pings a held connection receives; the stream answers them itself while a read is
// pending.
void CountPings(Worker& w, Ws& ws) {
  ws.control_callback([&w, pinged = false](websocket::frame_type kind, beast::string_view) mutable {
    if (kind != websocket::frame_type::ping) return;
    ++w.counters.pings;
    if (!pinged) {
      ++w.counters.pinged;
      w.pinged_now.fetch_add(1, std::memory_order_relaxed);
    }
    pinged = true;
  });
}

// Holds the connection with a read pending, which is what makes the stream answer pings; ends
// when the worker closes the socket at the end of the run, or the gateway drops it.
Task<void> HoldOpen(Worker& w, Ws& ws) {
  CountPings(w, ws);
  beast::flat_buffer unexpected;
  for (int messages = 0; messages < kUnexpectedLimit; ++messages) {
    auto [ec, n] = co_await ws.async_read(unexpected, kNoThrow);
    if (ec) {
      HeldLost(w, "held connection lost: " + ec.message());
      break;
    }
    ++w.counters.wrong;
    w.counters.Note(w.counters.first_wrong, View(unexpected));
    unexpected.clear();
  }
  ws.control_callback();
}

// The request made on opening a held connection: verified and counted, its latency recorded
// where it is the one the mode reports. False when the connection failed.
Task<bool> FirstRequest(Worker& w, Ws& ws, uint64_t seq, bool record_latency) {
  std::string request;
  beast::flat_buffer answer;
  Exchange x = co_await RoundTrip(w, ws, seq, request, answer);
  if (!x.io_ok) {
    HeldLost(w, x.failure);
    co_return false;
  }
  if (record_latency) {
    w.latency.Record(static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(x.done - x.sent).count()));
  }
  ++w.counters.first_answers;
  if (x.verdict == Verdict::kOk) ++w.counters.ok;
  if (x.verdict == Verdict::kError) {
    ++w.counters.errors;
    w.counters.Note(w.counters.first_error, View(answer));
  }
  if (x.verdict == Verdict::kWrong) {
    ++w.counters.wrong;
    w.counters.Note(w.counters.first_wrong, View(answer));
  }
  co_return true;
}

Task<void> ClosedLoop(Worker& w, std::shared_ptr<Ws> ws, uint64_t seq_base) {
  Tracked tracked(w, std::move(ws));
  co_await WaitForGo(w);
  std::string request;
  beast::flat_buffer answer;
  // Bounded: the window ends, and each answer is bounded by the stream's idle time-out.
  for (uint64_t n = 1; !w.ShouldStop(Clock::now()); ++n) {
    Exchange x =
        co_await RoundTrip(w, tracked.ws(), seq_base + n % kSeqPerConnection, request, answer);
    if (!x.io_ok) {
      Lost(w, x.failure);
      break;
    }
    if (!w.Account(x.verdict, View(answer), x.sent, x.done)) break;
  }
  ShutDown(tracked.ws());
}

// Idle mode: one request on opening, then held until the run ends.
Task<void> Hold(Worker& w, std::shared_ptr<Ws> ws, uint64_t seq_base) {
  Tracked tracked(w, std::move(ws));
  bool ok = true;
  if (w.options.idle_request) ok = co_await FirstRequest(w, tracked.ws(), seq_base + 1, true);
  w.attempts_done.fetch_add(1, std::memory_order_relaxed);
  if (ok) co_await HoldOpen(w, tracked.ws());
}

// What a paced connection's reader and sender share; both run on the worker's thread.
struct PacedState {
  explicit PacedState(asio::io_context& ioc) : answered(ioc), tick(ioc) {}
  uint64_t seq = 0;  // the request in flight, while waiting
  bool waiting = false;
  bool ended = false;  // the reader is done: the connection is gone
  Clock::time_point sent;
  asio::steady_timer answered;  // cancelled when the answer in flight arrives
  asio::steady_timer tick;      // the sender's wait for its next request's time
};

// Reads every message of a paced connection, checks it against the request in flight, and
// answers pings all along, during the hold as well as the paced phase.
Task<void> PacedReader(Worker& w, std::shared_ptr<Ws> ws, std::shared_ptr<PacedState> state) {
  Tracked tracked(w, ws);
  CountPings(w, *ws);
  beast::flat_buffer buffer;
  for (int unexpected = 0; unexpected < kUnexpectedLimit;) {
    auto [ec, n] = co_await ws->async_read(buffer, kNoThrow);
    if (ec) {
      HeldLost(w, "paced connection lost: " + ec.message());
      break;
    }
    if (!state->waiting) {
      ++unexpected;
      ++w.counters.wrong;
      w.counters.Note(w.counters.first_wrong, View(buffer));
    } else {
      const Clock::time_point done = Clock::now();
      state->waiting = false;
      w.in_flight.fetch_sub(1, std::memory_order_relaxed);
      w.Account(w.wire.Check(state->seq, View(buffer)), View(buffer), state->sent, done);
      state->answered.cancel();
    }
    buffer.clear();
  }
  if (state->waiting) w.in_flight.fetch_sub(1, std::memory_order_relaxed);
  state->waiting = false;
  state->ended = true;
  state->answered.cancel();
  state->tick.cancel();  // the sender ends now rather than at its next request's time
  ws->control_callback();
}

// Waits for the answer in flight, at most the time-out from its sending; false if it did not
// come.
Task<bool> AwaitAnswer(Worker& w, PacedState& state) {
  if (!state.waiting) co_return true;
  state.answered.expires_at(state.sent + Timeout(w));
  co_await state.answered.async_wait(kNoThrow);
  co_return !state.waiting;
}

// Sends one request every 1/rate seconds from the start of the paced window, at a phase of its
// own, so that the connections' requests are spread evenly over each period; never more than one
// in flight. A request whose time comes before the previous answer waits for it (and counts as
// late).
Task<void> PacedSender(Worker& w, std::shared_ptr<Ws> ws, std::shared_ptr<PacedState> state,
                       uint64_t seq_base, int number) {
  co_await WaitForGo(w);
  const auto period = Seconds(1 / w.options.rate);
  Clock::time_point next =
      w.window.start + Seconds(Scatter(static_cast<uint64_t>(number), getpid()) / w.options.rate);
  std::string request;
  for (uint64_t n = 2; !state->ended; ++n) {
    state->tick.expires_at(next);
    co_await state->tick.async_wait(kNoThrow);
    if (state->ended || Clock::now() >= w.window.end) break;
    if (state->waiting) {
      ++w.counters.late;
      if (!co_await AwaitAnswer(w, *state)) {
        HeldLost(w, "paced connection: no answer within the time-out");
        ShutDown(*ws);
        co_return;
      }
      if (state->ended) break;
    }
    state->seq = seq_base + n % kSeqPerConnection;
    w.wire.BuildRequest(state->seq, request);
    state->waiting = true;
    w.in_flight.fetch_add(1, std::memory_order_relaxed);
    state->sent = Clock::now();
    auto [ec, written] = co_await ws->async_write(asio::buffer(request), kNoThrow);
    if (ec) {
      HeldLost(w, "paced connection: write: " + ec.message());
      ShutDown(*ws);
      co_return;
    }
    next = std::max(next + period, Clock::now());
  }
  // The answer to the last request is still checked; the run closes the connection later.
  if (!co_await AwaitAnswer(w, *state)) {
    HeldLost(w, "paced connection: no answer within the time-out");
    ShutDown(*ws);
  }
}

// Paced mode: one request on opening, held until the paced phase, then requests at the rate.
Task<void> Paced(Worker& w, std::shared_ptr<Ws> ws, uint64_t seq_base, int number) {
  bool ok = false;
  {
    Tracked opening(w, ws);  // the reader tracks the connection from here on
    ok = co_await FirstRequest(w, *ws, seq_base + 1, false);
  }
  w.attempts_done.fetch_add(1, std::memory_order_relaxed);
  if (!ok) co_return;
  auto state = std::make_shared<PacedState>(w.ioc);
  asio::co_spawn(w.ioc, PacedReader(w, ws, state), asio::detached);
  asio::co_spawn(w.ioc, PacedSender(w, ws, state, seq_base, number), asio::detached);
}

// Burst mode: waits for the moment every connection sends its one request, written as the
// message's three pieces, reads the answer in chunks, checking each as it comes, then holds the
// connection until the run ends, so that memory after the burst is measured with the same
// connections open as before it.
Task<void> Burst(Worker& w, std::shared_ptr<Ws> ws, uint64_t seq) {
  Tracked tracked(w, std::move(ws));
  w.attempts_done.fetch_add(1, std::memory_order_relaxed);
  co_await WaitForGo(w);
  Parts parts;
  w.wire.RequestParts(seq, parts);
  const std::array<asio::const_buffer, 3> request = {
      asio::buffer(parts.head), asio::buffer(parts.middle.data(), parts.middle.size()),
      asio::buffer(parts.tail)};
  const Clock::time_point sent = Clock::now();
  auto [write_ec, written] = co_await tracked.ws().async_write(request, kNoThrow);
  bool ok = !write_ec;
  if (write_ec) HeldLost(w, "burst: write: " + write_ec.message());
  if (ok) w.counters.request_bytes += parts.size();
  AnswerCheck check(w.wire, seq);
  beast::flat_buffer chunk;
  while (ok) {
    auto [ec, n] = co_await tracked.ws().async_read_some(chunk, kBurstReadChunk, kNoThrow);
    if (ec) {
      HeldLost(w, "burst: read: " + ec.message());
      ok = false;
      break;
    }
    check.Feed(View(chunk));
    chunk.clear();
    if (tracked.ws().is_message_done()) break;
  }
  if (ok) {
    w.counters.answer_bytes += check.size();
    w.Account(check.Finish(), check.Sample(), sent, Clock::now());
  }
  w.finished.fetch_add(1, std::memory_order_relaxed);
  if (ok) co_await HoldOpen(w, tracked.ws());
}

}  // namespace

namespace {

// The seconds of a refusal's Retry-After; 1 when it has none or none that reads as seconds.
double RetryAfter(const websocket::response_type& refusal) {
  const auto value = refusal[beast::http::field::retry_after];
  double seconds = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return 1;
    seconds = seconds * 10 + (c - '0');
  }
  return value.empty() ? 1 : seconds;
}

// One attempt; a refusal's answer is left in `refusal`.
Task<Result<std::shared_ptr<Ws>>> OpenOnce(Worker& w, bool held, int number,
                                           websocket::response_type& refusal);

}  // namespace

Task<Result<std::shared_ptr<Ws>>> Open(Worker& w, bool held, int number) {
  const Clock::time_point first = Clock::now();
  for (;;) {
    websocket::response_type refusal;
    Result<std::shared_ptr<Ws>> ws = co_await OpenOnce(w, held, number, refusal);
    const bool refused = !ws.ok() && refusal.result() == beast::http::status::service_unavailable;
    if (!refused || w.options.retry_refused_s <= 0) co_return ws;
    const double after = RetryAfter(refusal);
    if (Clock::now() + Seconds(after) > first + Seconds(w.options.retry_refused_s)) co_return ws;
    ++w.counters.refused;
    w.counters.retry_after_s += after;
    asio::steady_timer pause(co_await asio::this_coro::executor);
    pause.expires_after(Seconds(after));
    co_await pause.async_wait(kNoThrow);
  }
}

namespace {

Task<Result<std::shared_ptr<Ws>>> OpenOnce(Worker& w, bool held, int number,
                                           websocket::response_type& refusal) {
  auto ws = std::make_shared<Ws>(co_await asio::this_coro::executor);
  auto& tcp = beast::get_lowest_layer(*ws);
  if (!w.sources.empty()) {
    const asio::ip::address& from = w.sources[static_cast<size_t>(number) % w.sources.size()];
    boost::system::error_code ec;
    tcp.socket().open(from.is_v4() ? asio::ip::tcp::v4() : asio::ip::tcp::v6(), ec);
    // The port is left to connect(), so that one local port may serve several destinations.
    using BindNoPort = asio::detail::socket_option::boolean<IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT>;
    if (!ec) tcp.socket().set_option(BindNoPort(true), ec);
    if (!ec) tcp.socket().bind(asio::ip::tcp::endpoint(from, 0), ec);
    if (ec) co_return Error::New("bind " + from.to_string() + ": " + ec.message());
  }
  tcp.expires_after(Timeout(w));
  auto [connect_ec] = co_await tcp.async_connect(w.endpoint, kNoThrow);
  if (connect_ec) co_return Error::New("connect: " + connect_ec.message());
  tcp.expires_never();
  tcp.socket().set_option(asio::ip::tcp::no_delay(true));
  websocket::stream_base::timeout timeouts;
  timeouts.handshake_timeout = Timeout(w);
  // An answer that does not come within the time-out ends the connection; a held connection
  // waits as long as the gateway keeps it.
  timeouts.idle_timeout = held ? websocket::stream_base::none() : Timeout(w);
  timeouts.keep_alive_pings = false;
  ws->set_option(timeouts);
  ws->auto_fragment(false);
  ws->secure_prng(false);
  ws->write_buffer_bytes(64 * 1024);
  ws->read_message_max(64 * 1024 * 1024);
  ws->text(true);
  const std::string host = w.options.host + ":" + std::to_string(w.options.port);
  auto [handshake_ec] = co_await ws->async_handshake(refusal, host, w.options.path, kNoThrow);
  if (handshake_ec) co_return Error::New("handshake: " + handshake_ec.message());
  co_return ws;
}

}  // namespace

Task<void> Launch(Worker& w, int first, int stride, int count) {
  const Mode mode = w.options.mode;
  const bool held = mode == Mode::kIdle || mode == Mode::kPaced || mode == Mode::kBurst;
  for (int i = first; i < count; i += stride) {
    Result<std::shared_ptr<Ws>> ws = co_await Open(w, held, i);
    if (!ws.ok()) {
      ++w.counters.conn_failures;
      w.counters.Note(w.counters.first_failure, ws.error().Text());
      w.attempts_done.fetch_add(1, std::memory_order_relaxed);
      if (mode == Mode::kBurst) w.finished.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    ++w.counters.opened;
    const uint64_t seq_base = static_cast<uint64_t>(i) * kSeqPerConnection;
    // Each mode's coroutine counts the attempt as done once the connection is ready for it.
    switch (mode) {
      case Mode::kIdle:
        asio::co_spawn(w.ioc, Hold(w, std::move(*ws), seq_base), asio::detached);
        break;
      case Mode::kPaced:
        asio::co_spawn(w.ioc, Paced(w, std::move(*ws), seq_base, i), asio::detached);
        break;
      case Mode::kBurst:
        asio::co_spawn(w.ioc, Burst(w, std::move(*ws), seq_base + 1), asio::detached);
        break;
      case Mode::kThroughput:
      case Mode::kChurn:
        w.attempts_done.fetch_add(1, std::memory_order_relaxed);
        asio::co_spawn(w.ioc, ClosedLoop(w, std::move(*ws), seq_base), asio::detached);
        break;
    }
  }
}

Task<void> Churn(Worker& w, uint64_t seq_base) {
  co_await WaitForGo(w);
  std::string request;
  beast::flat_buffer answer;
  asio::steady_timer pause(w.ioc);
  for (uint64_t n = 1; !w.ShouldStop(Clock::now()); ++n) {
    const Clock::time_point start = Clock::now();
    Result<std::shared_ptr<Ws>> ws = co_await Open(w, false, static_cast<int>(n));
    if (!ws.ok()) {
      if (start >= w.window.start) ++w.counters.conn_failures;
      w.counters.Note(w.counters.first_failure, ws.error().Text());
      pause.expires_after(std::chrono::milliseconds(1));  // no hot loop against a closed port
      co_await pause.async_wait(kNoThrow);
      continue;
    }
    ++w.counters.opened;
    Tracked tracked(w, std::move(*ws));
    Exchange x =
        co_await RoundTrip(w, tracked.ws(), seq_base + n % kSeqPerConnection, request, answer);
    if (!x.io_ok) {
      Lost(w, x.failure);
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

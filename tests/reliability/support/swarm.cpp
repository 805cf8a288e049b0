/*
 * Drives a crowd of WebSocket clients as coroutines on one io_context, which a single thread runs.
 * The public methods run on the test's thread and reach the coroutines by spawning them, by
 * posting closures or through atomics; idle_ and the peers belong to the io thread and so need no
 * lock. OpenIdle spawns openers that hand each upgraded connection to an idleLoop, while workers
 * and churners own their connections and run until stop_load_ is set. What the coroutines see ends
 * up in the counters and, for the first fault, in a text under wrong_mtx_.
 */
#include "tests/reliability/support/swarm.h"

#include <future>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "tests/reliability/support/harness.h"
#include "websocket/tests/support/ws_test_client.h"

// Every co_await here stands in a statement of its own, its result kept in a local before it is
// tested: g++ 12.2 miscompiles some coroutines that test a co_await directly in an if or while
// condition (the coroutine dies of an illegal instruction when it resumes).

namespace morvalen::reliability {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Errors come back as values beside the result. An exception would leave a detached coroutine
// early and skip its closing steps, such as the --load_running_ that StopLoad waits for.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
// Any valid key will do: the swarm does not check the accept value, the handshake tests do.
constexpr std::string_view kKey = "dGhlIHNhbXBsZSBub25jZQ==";
// Idle connections read in small steps so that ten thousand of them stay small in this process.
constexpr size_t kReadStep = 512;
// Tested before each read, so the buffer can pass it by one step: at 8192 bytes another 512 may
// still be read.
constexpr size_t kMaxHead = 8192;

}  // namespace

// One connection with its unparsed input. A single coroutine at a time reads and writes it, so
// frames never interleave on the socket.
struct Swarm::Peer {
  explicit Peer(asio::io_context& io) : socket(io) {}
  tcp::socket socket;
  std::string in;  // received and not yet parsed
  int64_t pings = 0;
  bool dropping = false;  // the swarm itself is closing it
};

namespace {

// Appends what one read brings. With 100 bytes held, the string grows to 612 and, when 40 arrive,
// is cut back to 140; a failed read brings 0 and leaves it as it was. End of stream counts as
// failure.
Task<bool> readSome(tcp::socket& socket, std::string& in) {
  const size_t old = in.size();
  in.resize(old + kReadStep);
  auto [ec, n] =
      co_await socket.async_read_some(asio::buffer(in.data() + old, kReadStep), kNoThrow);
  in.resize(old + n);
  co_return !ec;
}

Task<bool> connectAndUpgrade(tcp::socket& socket, std::string& in, int port) {
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), static_cast<uint16_t>(port));
  auto [ec] = co_await socket.async_connect(endpoint, kNoThrow);
  if (ec) co_return false;
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  // A named local because asio::buffer only points at the bytes: they must outlive the suspended
  // write.
  const std::string request =
      ws_test::WsTestClient::UpgradeRequest("/rpc", "127.0.0.1:" + std::to_string(port), kKey);
  auto [write_ec, written] = co_await asio::async_write(socket, asio::buffer(request), kNoThrow);
  if (write_ec) co_return false;
  size_t end = in.find("\r\n\r\n");
  while (end == std::string::npos) {
    if (in.size() > kMaxHead) co_return false;
    const bool more = co_await readSome(socket, in);
    if (!more) co_return false;
    end = in.find("\r\n\r\n");
  }
  const bool upgraded = in.compare(0, 13, "HTTP/1.1 101 ") == 0;
  // Only the head goes. Frames that arrived in the same read as the 101 answer stay in the buffer
  // for readFrame.
  in.erase(0, end + 4);
  co_return upgraded;
}

// Server frames are never masked; a masked one is a fault of the gateway.
Task<bool> readFrame(tcp::socket& socket, std::string& in, ws_test::Frame* frame) {
  for (;;) {
    // Parsing comes before reading: a whole frame may already be buffered, and waiting for more
    // bytes first could stall on a quiet connection.
    const ws_test::FrameParse parsed = ws_test::ParseFrame(in, frame);
    if (parsed == ws_test::FrameParse::kFrame) co_return !frame->masked;
    if (parsed == ws_test::FrameParse::kBad) co_return false;
    const bool more = co_await readSome(socket, in);
    if (!more) co_return false;
  }
}

Task<bool> writeFrame(tcp::socket& socket, ws_test::Frame frame) {
  const std::string bytes = ws_test::EncodeFrame(frame);
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(bytes), kNoThrow);
  co_return !ec;
}

// Sends one request and returns the next data message, answering pings on the way; nothing when
// the connection failed first.
Task<std::optional<std::string>> ask(tcp::socket& socket, std::string& in, std::string request) {
  const bool sent = co_await writeFrame(socket, ws_test::TextFrame(std::move(request)));
  if (!sent) co_return std::nullopt;
  ws_test::Frame frame;
  for (;;) {
    const bool read = co_await readFrame(socket, in, &frame);
    if (!read) co_return std::nullopt;
    // Opcodes of RFC 6455: 9 is a ping, 10 a pong and 8 a close. Whatever else arrives is returned
    // as the answer, and the caller's comparison judges it.
    if (frame.opcode == 9) {
      const bool ponged = co_await writeFrame(socket, ws_test::PongFrame(frame.payload));
      if (!ponged) co_return std::nullopt;
      continue;
    }
    if (frame.opcode == 10) continue;
    if (frame.opcode == 8) co_return std::nullopt;
    co_return std::move(frame.payload);
  }
}

// A linger time of 0 makes the following close send a reset instead of an orderly FIN.
void resetOnClose(tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.set_option(asio::socket_base::linger(true, 0), ignored);
}

}  // namespace

// The work guard keeps run() from returning while nothing is spawned. The thread starts in the
// body, when the members declared after thread_ exist too.
Swarm::Swarm(int port) : port_(port), io_(1), work_(io_.get_executor()) {
  thread_ = std::thread([this] { io_.run(); });
}

// The io thread must keep running while the load winds down, so stop() comes after StopLoad. The
// join comes before the members go, since the coroutines use them.
Swarm::~Swarm() {
  stop_load_ = true;
  asio::post(io_, [this] {
    for (auto& peer : idle_) {
      // Set before the close, whose failed read ends idleLoop, so that the end is not counted as
      // dropped. The loop's own shared_ptr keeps the peer alive past idle_.clear().
      peer->dropping = true;
      boost::system::error_code ignored;
      peer->socket.close(ignored);
    }
    idle_.clear();
  });
  StopLoad(std::chrono::seconds(10));
  io_.stop();
  thread_.join();
}

int64_t Swarm::OpenIdle(int n, int parallel, std::chrono::milliseconds limit) {
  // The counter runs over the swarm's whole life; the difference is what this call added.
  const int64_t before = counters_.opened.load();
  parallel = std::max(1, std::min(parallel, n));
  // Shared with the openers, which may outlast this call when the limit passes first.
  auto finished = std::make_shared<std::atomic<int>>(0);
  for (int i = 0; i < parallel; ++i) {
    // The first n % parallel openers take one more: 10 connections over 4 openers are 3, 3, 2 and
    // 2. With n = 0 a single opener gets 0 and finishes at once.
    const int share = n / parallel + (i < n % parallel ? 1 : 0);
    asio::co_spawn(io_, openSome(share, finished), asio::detached);
  }
  Eventually([&] { return finished->load() == parallel; }, limit, Millis(5));
  return counters_.opened.load() - before;
}

// Opens its share one after another, so the number of openers bounds the handshakes in progress.
Task<void> Swarm::openSome(int n, std::shared_ptr<std::atomic<int>> finished) {
  for (int i = 0; i < n; ++i) {
    auto peer = std::make_shared<Peer>(io_);
    const bool upgraded = co_await connectAndUpgrade(peer->socket, peer->in, port_);
    if (upgraded) {
      ++counters_.opened;
      // The copy for idle_ has to be made before peer is moved into the loop.
      idle_.push_back(peer);
      asio::co_spawn(io_, idleLoop(std::move(peer)), asio::detached);
    } else {
      ++counters_.open_failed;
    }
  }
  ++*finished;
}

Task<void> Swarm::idleLoop(std::shared_ptr<Peer> peer) {
  ws_test::Frame frame;
  for (;;) {
    const bool read = co_await readFrame(peer->socket, peer->in, &frame);
    if (!read) break;
    if (frame.opcode == 9) {
      ++counters_.pings;
      // Each connection counts once in pinged and once in pinged_twice: three pings on one
      // connection add 3, 1 and 1 to the three counters.
      if (++peer->pings == 1) ++counters_.pinged;
      if (peer->pings == 2) ++counters_.pinged_twice;
      const bool ponged = co_await writeFrame(peer->socket, ws_test::PongFrame(frame.payload));
      if (!ponged) break;
    } else if (frame.opcode != 10) {
      // An idle connection asked for nothing, so data is a fault here, and so is a close frame.
      noteWrong("an idle connection received opcode " + std::to_string(frame.opcode));
      break;
    }
  }
  if (!peer->dropping) ++counters_.dropped;
}

void Swarm::StartWorkers(int n) {
  stop_load_ = false;
  for (int i = 0; i < n; ++i) {
    // Counted here and not in the coroutine: a StopLoad right after this call would otherwise see
    // 0 before the worker had begun.
    ++load_running_;
    asio::co_spawn(io_, worker(next_id_++), asio::detached);
  }
}

void Swarm::StartChurn(int n) {
  stop_load_ = false;
  for (int i = 0; i < n; ++i) {
    ++load_running_;
    asio::co_spawn(io_, churner(next_id_++), asio::detached);
  }
}

// Asks in a closed loop on one connection. A wrong answer is noted and the loop goes on; a lost
// connection ends it.
Task<void> Swarm::worker(int index) {
  Peer peer(io_);
  const bool upgraded = co_await connectAndUpgrade(peer.socket, peer.in, port_);
  if (!upgraded) {
    ++counters_.open_failed;
    noteWrong("worker " + std::to_string(index) + " could not connect");
  } else {
    const std::string name = "w" + std::to_string(index);
    // The flag is looked at between requests only, so a request already sent still gets its answer
    // checked. The counter is both the id and a parameter, which makes a late or repeated answer
    // show as a mismatch.
    for (int64_t i = 1; !stop_load_; ++i) {
      const std::vector<std::string> params{name, std::to_string(i)};
      ++counters_.sent;
      auto answer = co_await ask(peer.socket, peer.in, Request("soak", "load.work", params, i));
      if (!answer) {
        noteWrong("worker " + name + " lost its connection at request " + std::to_string(i));
        break;
      }
      const std::string expected = ResultAnswer("soak", "load.work", params, i);
      if (*answer != expected) {
        noteWrong("got " + *answer + ", expected " + expected);
      } else {
        ++counters_.answered;
      }
    }
  }
  boost::system::error_code ignored;
  peer.socket.close(ignored);
  --load_running_;
}

// Each round uses a new connection. A failed connect ends the churner, while a wrong or absent
// answer is noted and the next round follows.
Task<void> Swarm::churner(int index) {
  const std::string name = "c" + std::to_string(index);
  for (int64_t round = 1; !stop_load_; ++round) {
    Peer peer(io_);
    const bool upgraded = co_await connectAndUpgrade(peer.socket, peer.in, port_);
    if (!upgraded) {
      ++counters_.open_failed;
      noteWrong("churner " + name + " could not connect in round " + std::to_string(round));
      break;
    }
    const std::vector<std::string> params{name, std::to_string(round)};
    ++counters_.sent;
    auto answer = co_await ask(peer.socket, peer.in, Request("churn", "churn.once", params, round));
    const std::string expected = ResultAnswer("churn", "churn.once", params, round);
    if (answer && *answer == expected) {
      ++counters_.answered;
    } else {
      noteWrong("churner " + name + " got " + answer.value_or("no answer") + ", expected " +
                expected);
    }
    // Even rounds leave with a reset, odd ones with a FIN.
    if (round % 2 == 0) resetOnClose(peer.socket);
    boost::system::error_code ignored;
    peer.socket.close(ignored);
    ++counters_.churned;
  }
  --load_running_;
}

// Closes no connection: a worker waiting for its answer ends only when that answer comes or the
// connection fails. After false, the coroutines are still running.
bool Swarm::StopLoad(std::chrono::milliseconds limit) {
  stop_load_ = true;
  return Eventually([&] { return load_running_.load() == 0; }, limit, Millis(5));
}

// Must not be called on the swarm's own thread, which would then wait for a closure only it can
// run. The wait also keeps alive the locals that the closure holds by reference.
void Swarm::DropIdle(Drop how) {
  std::promise<void> done;
  asio::post(io_, [&] {
    for (size_t i = 0; i < idle_.size(); ++i) {
      Peer& peer = *idle_[i];
      peer.dropping = true;
      // Under kMixed the odd positions are reset: of four connections, 1 and 3 get a reset, 0 and
      // 2 a FIN.
      if (how == Drop::kReset || (how == Drop::kMixed && i % 2 == 1)) resetOnClose(peer.socket);
      boost::system::error_code ignored;
      peer.socket.close(ignored);
    }
    idle_.clear();
    done.set_value();
  });
  done.get_future().wait();
}

int64_t Swarm::IdleWithPings(int64_t pings) {
  std::promise<int64_t> counted;
  // Peer::pings is a plain integer that idleLoop changes, so the count is taken on the io thread.
  asio::post(io_, [&] {
    int64_t n = 0;
    for (const auto& peer : idle_) n += peer->pings >= pings ? 1 : 0;
    counted.set_value(n);
  });
  return counted.get_future().get();
}

void Swarm::noteWrong(std::string text) {
  ++counters_.wrong;
  std::lock_guard lock(wrong_mtx_);
  // Later faults only raise the counter; the first is kept, as those after it may be its
  // consequences. Failed connects of workers and churners are noted here too.
  if (first_wrong_.empty()) first_wrong_ = std::move(text);
}

std::string Swarm::FirstWrong() const {
  std::lock_guard lock(wrong_mtx_);
  return first_wrong_;
}

}  // namespace morvalen::reliability

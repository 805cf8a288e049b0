/*
 * Runs one fuzz input through a real Connection and holds what it did against an independent
 * model. The first input byte picks the settings and the rest is the peer's stream, which a peer
 * session feeds to the ReadAll coroutine. ReadAll records messages, pongs and the final error in
 * an Observed that CheckWebsocket owns, and the bytes the server wrote come back in the session's
 * output. Only after the session is over is the model run on the same stream and read limit and
 * compared piece by piece. An empty Error means agreement; the first difference found is the one
 * returned.
 */
#include "fuzz/websocket_target.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "fuzz/peer_session.h"
#include "fuzz/property.h"
#include "fuzz/websocket_model.h"
#include "websocket/connection.h"

namespace morvalen::fuzz {
namespace {

using namespace std::chrono_literals;

// Each table has four entries because a two-bit field of the settings byte indexes it, so no byte
// value can reach past the end.
constexpr int64_t kReadBuffers[] = {256, 300, 4096, 65536};
constexpr int64_t kReadLimits[] = {0, 125, 1024, 65536};
constexpr size_t kChunks[] = {0, 3, 61, 1000};

struct Settings {
  int64_t read_buffer;
  int64_t read_limit;
  size_t chunk;
  bool awaited;  // NextReader instead of the gateway's parked read
};

// For example, 0x65 gives index 1 for the buffer (300), 1 for the limit (125), 2 for the chunk
// (61), and awaited reading, since 0x40 is set. The top bit has no effect.
Settings SettingsOf(uint8_t bits) {
  return {kReadBuffers[bits & 3], kReadLimits[(bits >> 2) & 3], kChunks[(bits >> 4) & 3],
          (bits & 0x40) != 0};
}

// What the connection did with the input.
struct Observed {
  std::vector<WsMessage> messages;
  int pongs = 0;
  Error end;
  Error later;  // a read after the end
  bool too_many_reads = false;
};

// WaitReadable, awaited: the connection parks with its plain handler, as the gateway's read loop
// does, and the handler resumes this coroutine.
Task<void> Park(websocket::Connection& conn) {
  co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
      [&conn](auto handler) {
        // The awaitable's completion handler can only be moved; holding it through a shared_ptr
        // keeps the lambda below copyable.
        auto resume = std::make_shared<decltype(handler)>(std::move(handler));
        conn.WaitReadable([resume] {
          // Moved to a local first, so the handler outlives this lambda if the resumed coroutine
          // makes the connection drop it.
          auto resumed = std::move(*resume);
          resumed();
        });
      },
      boost::asio::use_awaitable);
}

// The next message the way `settings` read it; parks as often as the connection has no message.
Task<Result<websocket::NextMessage>> NextMessage(websocket::Connection& conn,
                                                 const Settings& settings) {
  if (settings.awaited) co_return co_await conn.NextReader();
  for (;;) {
    Result<std::optional<websocket::NextMessage>> next = co_await conn.NextReaderUntilIdle();
    if (!next.ok()) co_return next.error();
    if (*next) co_return **next;
    co_await Park(conn);
  }
}

// `settings` and `seen` are references used across suspensions, so the caller's objects must live
// until the coroutine ends.
Task<void> ReadAll(boost::asio::ip::tcp::socket socket, const Settings& settings, size_t max_reads,
                   Observed& seen) {
  auto conn = websocket::NewConnection(std::move(socket), settings.read_buffer, 4096);
  conn->SetReadLimit(settings.read_limit);
  conn->SetPongHandler([&seen](std::string_view) {
    ++seen.pongs;
    return Error{};
  });
  // The peer's stream always ends, so a read that waits this long is a hang (a generous bound:
  // sanitizer builds are slow, and the largest inputs answer a hundred thousand pings).
  static_cast<void>(conn->SetReadDeadline(Clock::now() + 30s));  // only records it
  for (size_t reads = 0;; ++reads) {
    // Tested before the read, so a connection that keeps yielding messages is stopped after
    // max_reads + 1 of them.
    if (reads > max_reads) {
      seen.too_many_reads = true;
      break;
    }
    auto next = co_await NextMessage(*conn, settings);
    if (!next.ok()) {
      seen.end = next.error();
      break;
    }
    seen.messages.push_back({next->type, std::string(next->reader.data)});
  }
  auto again = co_await NextMessage(*conn, settings);
  seen.later = again.ok() ? Error{} : again.error();
  static_cast<void>(conn->Close());  // always succeeds; the stream has ended anyway
}

Error CheckEnd(const WsOutcome& want, const Error& end) {
  // Built up front for the failure reports; the code appears only for close errors.
  const std::string got =
      (end.IsClose() ? "close " + std::to_string(end.CloseCode()) + " " : "") + Shown(end.Text());
  switch (want.end) {
    case WsEnd::kClose:
      if (!end.IsClose() || end.CloseCode() != want.close_code || end.Text() != want.close_reason) {
        return Broken("expected the close error " + std::to_string(want.close_code), got);
      }
      return {};
    case WsEnd::kEof:
      if (!end.IsClose() || end.CloseCode() != 1006 || end.Text() != "unexpected EOF") {
        return Broken("expected close 1006 unexpected EOF", got);
      }
      return {};
    case WsEnd::kReadLimit:
      if (end.IsClose() || end.Text() != "websocket: read limit exceeded") {
        return Broken("expected the read limit error", got);
      }
      return {};
    case WsEnd::kViolation:
      // rfind from position 0 is a prefix test, as the wording of a violation is left open. The
      // read limit error shares this prefix; the code in the closing frame, compared in
      // CheckAnswers, tells the two apart.
      if (end.IsClose() || end.IsTimeout() || end.Text().rfind("websocket: ", 0) != 0) {
        return Broken("expected a protocol violation", got);
      }
      return {};
  }
  return {};
}

// The close frame of a violation names it in its reason; only the code is fixed.
bool SameFrame(const WsFrame& want, const WsFrame& got) {
  // The bytes 03 ea are 1002 in network order (3 * 256 + 234). The reason may be any text, but the
  // whole payload must keep to the 125 bytes a control frame may carry.
  if (want.opcode == 8 && want.payload == std::string("\x03\xea", 2)) {
    return got.opcode == 8 && got.payload.compare(0, 2, want.payload) == 0 &&
           got.payload.size() <= 125;
  }
  return want == got;
}

Error CheckAnswers(const WsOutcome& want, std::string_view output) {
  std::vector<WsFrame> frames;
  if (!ParseServerFrames(output, &frames)) return Broken("server wrote malformed frames");
  // Equal counts also keep both indexes in range in the loop below.
  if (frames.size() != want.answers.size()) {
    return Broken("server sent " + std::to_string(frames.size()) + " frames, expected " +
                  std::to_string(want.answers.size()));
  }
  for (size_t i = 0; i < frames.size(); ++i) {
    if (!SameFrame(want.answers[i], frames[i])) {
      return Broken("answer frame " + std::to_string(i) + " differs",
                    "opcode " + std::to_string(frames[i].opcode) + " " + Shown(frames[i].payload));
    }
  }
  return {};
}

}  // namespace

Error CheckWebsocket(std::string_view input) {
  if (input.empty()) return {};
  static boost::asio::io_context ioc;
  const Settings settings = SettingsOf(static_cast<uint8_t>(input[0]));
  const std::string_view stream = input.substr(1);
  Observed seen;
  PeerSessionOptions options;
  options.chunk = settings.chunk;
  PeerSession session = RunPeerSession(
      ioc, stream,
      [&](boost::asio::ip::tcp::socket socket) {
        // A frame takes at least two bytes, so half the stream's size bounds the messages it can
        // hold, with some slack: 10 bytes give 7.
        return ReadAll(std::move(socket), settings, stream.size() / 2 + 2, seen);
      },
      options);
  if (!session.error.ok()) return session.error;
  // Checked ahead of the ending, because a run stopped this way never recorded one in `seen.end`.
  if (seen.too_many_reads) return Broken("more messages than the input can hold");
  const WsOutcome want = ModelWebsocketRead(stream, settings.read_limit);
  if (seen.messages.size() != want.messages.size()) {
    return Broken("delivered " + std::to_string(seen.messages.size()) + " messages, expected " +
                  std::to_string(want.messages.size()));
  }
  for (size_t i = 0; i < want.messages.size(); ++i) {
    if (!(seen.messages[i] == want.messages[i])) {
      return Broken("message " + std::to_string(i) + " differs",
                    Shown(seen.messages[i].data) + " vs " + Shown(want.messages[i].data));
    }
  }
  if (Error err = CheckEnd(want, seen.end); !err.ok()) return err;
  // Comparing IsClose as well matters when the peer's close reason is empty: the text alone would
  // then match a later read that succeeded and left an empty error.
  if (seen.later.Text() != seen.end.Text() || seen.later.IsClose() != seen.end.IsClose()) {
    return Broken("a read after the end failed differently", Shown(seen.later.Text()));
  }
  if (seen.pongs != want.pongs_received) return Broken("pong handler calls differ");
  return CheckAnswers(want, session.output);
}

}  // namespace morvalen::fuzz

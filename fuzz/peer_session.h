// One input played by a peer against a server coroutine, in memory and on the calling thread: a
// connected pair of stream sockets (AF_UNIX, behind Asio's TCP socket type, which only needs a
// stream descriptor), the server's end handed to `serve`, the peer's end writing the input and
// then shutting its sending side, while it reads whatever the server writes until the server
// closes. No port, no thread, no timing: one io_context runs everything until nothing is left.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "commons/async.h"
#include "commons/error.h"

namespace morvalen::fuzz {

using ServeFunc = std::function<Task<void>(boost::asio::ip::tcp::socket)>;

struct PeerSessionOptions {
  // The input goes out in pieces of this many bytes, each after the server had a chance to read
  // the one before; 0 sends it at once.
  size_t chunk = 0;
  // A session still running after this long is reported as hung.
  std::chrono::milliseconds limit{60000};
  // The peer keeps at most this many bytes of what the server writes.
  size_t max_output = 8 << 20;
};

struct PeerSession {
  Error error;         // a broken property: hang, unbounded output, socket failure
  std::string output;  // what the server wrote, in order
};

// Runs `serve` against a peer that plays `input`. `ioc` is reused between calls; it must not be
// running elsewhere.
PeerSession RunPeerSession(boost::asio::io_context& ioc, std::string_view input, ServeFunc serve,
                           const PeerSessionOptions& options);

}  // namespace morvalen::fuzz

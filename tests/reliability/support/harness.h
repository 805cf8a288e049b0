// The real gateway and the real example backend as child processes for fault, soak and scale
// tests, each in a temporary directory of its own and on ports of 127.0.0.1, with what the tests
// read from /proc about them (resident memory, threads, open descriptors) and the request and
// answer texts that the tests check byte for byte.
//
//   ExampleBackendProcess backend(FreePort());
//   ASSERT_TRUE(backend.Ready());
//   GatewayProcess gateway(backend.port(), WebsocketSettings{});
//   ASSERT_TRUE(gateway.Ready());
//   auto client = OpenClient(gateway.port());
//   ProcStatus now = gateway.Status();
//
// Thread-safety: a process object is used by one test thread; Status and Stderr may be called
// from any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "commons/error.h"
#include "tests/support/process.h"
#include "websocket/tests/support/ws_test_client.h"

namespace morvalen::reliability {

using Millis = std::chrono::milliseconds;

// Built with a sanitizer (the gateway is then built with it too): memory figures mean little.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
// ThreadSanitizer slows the gateway down many times over: scale runs are cut down under it.
#if defined(__SANITIZE_THREAD__)
inline constexpr bool kThreadSanitized = true;
#else
inline constexpr bool kThreadSanitized = false;
#endif

// What /proc says about a process.
struct ProcStatus {
  bool alive = false;
  uint64_t rss_kib = 0;  // VmRSS
  int threads = 0;       // Threads
  // Threads that carry the program's own name: the gateway's main and I/O threads, as opposed to
  // those the RPC library starts and names itself.
  int own_threads = 0;
  int fds = 0;  // entries of /proc/PID/fd
};
ProcStatus ReadProcStatus(pid_t pid);

// Raises the soft limit of open files of this process towards `want`, never past the hard
// limit, and returns the soft limit in force. Children started afterwards inherit it.
uint64_t RaiseFileLimit(uint64_t want);

// Polls `done` every `step` until it holds or `limit` has passed; the last answer.
template <class F>
bool Eventually(F done, Millis limit, Millis step = Millis(10)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return done();
    std::this_thread::sleep_for(step);
  }
  return true;
}

// The "websocket" section of the gateway's configuration; seconds and bytes as in config.json.
struct WebsocketSettings {
  int write_timeout = 0;
  int read_timeout = 0;
  int pong_timeout = 60;
  int ping_timeout = 10;
  int64_t max_message_size = 1024;
};

class ExampleBackendProcess {
 public:
  // Listens on 127.0.0.1:port; `flags` are further command-line flags ("--delay-ms=5").
  explicit ExampleBackendProcess(int port, std::vector<std::string> flags = {});
  // Listens on `addr` as the backend's --addr takes it ("127.0.0.2:5000", "unix:/path").
  explicit ExampleBackendProcess(std::string addr, std::vector<std::string> flags = {});
  int port() const { return port_; }
  const std::string& addr() const { return addr_; }
  pid_t pid() const { return child_ ? child_->pid() : -1; }
  // Waits until the backend says it listens; false when it ended or took too long.
  bool Ready(Millis limit = Millis(10000));
  // SIGKILL, then reaps it: no goodbye to its peers.
  void Kill();
  // A new backend process on the same port with the same flags.
  void Restart();

 private:
  int port_;
  std::string addr_;
  std::vector<std::string> flags_;
  std::unique_ptr<testing::TempDir> dir_;
  std::unique_ptr<testing::ChildProcess> child_;
};

// How a gateway is started beyond its listen address.
struct GatewaySetup {
  std::string backend_addr;  // gRpc.Addr as config.json gives it
  WebsocketSettings websocket;
  // The gateway's limit of open descriptors from its first instruction on (soft and hard, as
  // `ulimit -n` sets them); 0 keeps the limit this process has.
  int fd_limit = 0;
  bool admin = false;  // an admin listener (admin.Addr) on a free port of 127.0.0.1
};

class GatewayProcess {
 public:
  GatewayProcess(int backend_port, const WebsocketSettings& websocket);
  explicit GatewayProcess(const GatewaySetup& setup);
  int port() const { return port_; }
  int admin_port() const { return admin_port_; }  // 0: no admin listener
  pid_t pid() const { return child_->pid(); }
  // Waits until the listener accepts a connection.
  bool Ready(Millis limit = Millis(10000));
  ProcStatus Status() const { return ReadProcStatus(pid()); }
  std::string Stderr() const { return child_->Stderr(); }
  // How often `text` stands in standard error so far.
  size_t Count(std::string_view text) const;
  // The start of a sanitizer's or a crash report in standard error, or "" when there is none.
  std::string FaultReport() const;
  // Opens and drops connections on every I/O thread (each gets its poller and timers) and makes
  // rounds of concurrent backend calls, so that what the gateway holds at rest is all there.
  bool WarmUp();

 private:
  int port_;
  int admin_port_ = 0;
  testing::TempDir dir_;
  std::unique_ptr<testing::ChildProcess> child_;
};

// A WebSocket client connected to the gateway and past its handshake.
Result<ws_test::WsTestClient> OpenClient(int port, ws_test::ConnectOptions options = {});

// {"protocol":"p","method":"t.m","params":[...],"id":N} and the result answer the example
// backend's rule gives it.
std::string Request(std::string_view protocol, std::string_view method,
                    const std::vector<std::string>& params, int64_t id);
std::string ResultAnswer(std::string_view protocol, std::string_view method,
                         const std::vector<std::string>& params, int64_t id);
// The -32000 answer of a call that failed with the gRPC status `code` (0 to 16) and `desc`.
std::string StatusAnswer(std::string_view protocol, int64_t id, int32_t code,
                         std::string_view desc);
// The -32000 answers of a backend that cannot be reached ("grpc: the connection is unavailable",
// or another Unavailable `desc`) and of a call whose transport went away under it ("transport is
// closing").
std::string UnavailableAnswer(std::string_view protocol, int64_t id,
                              std::string_view desc = "grpc: the connection is unavailable");
std::string TransportClosingAnswer(std::string_view protocol, int64_t id);

// What the descriptors of `pid` are, one a line ("7 socket 127.0.0.1:5000 -> 127.0.0.1:41234
// ESTABLISHED"), for the message of a test that found more of them than it expected.
std::string DescribeFds(pid_t pid);

// Waits up to `limit` for the descriptors of `pid` to come down to `baseline`; the last count.
int WaitForFds(pid_t pid, int baseline, Millis limit);

}  // namespace morvalen::reliability

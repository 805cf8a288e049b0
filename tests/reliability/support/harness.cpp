/*
 * Starts the example backend and the gateway as child processes, writes the gateway's
 * configuration, and reads their state from outside through their standard error and /proc. The
 * usual order is construct, Ready, then for the gateway WarmUp and a resting ProcStatus, against
 * which later memory and descriptor figures are compared. OpenClient gives a test a connected
 * websocket, and the text builders give the exact request to send and the exact answer to expect.
 * Log counts and fault reports come from the child's collected standard error, so they cover the
 * process from its start.
 */
#include "tests/reliability/support/harness.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "commons/status_codes.h"

namespace morvalen::reliability {
namespace {

using namespace std::chrono_literals;

// Each of these opens a report that a sanitizer or the C++ runtime writes before the process
// ends or goes on wounded.
constexpr std::string_view kFaultMarks[] = {
    "ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "WARNING: ThreadSanitizer",
    "runtime error:",          "terminate called",     "Assertion",
};

// Gives -1 when the directory cannot be opened, for instance because the process is gone, so a
// failure differs from a count of zero.
int countFds(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return -1;
  int n = 0;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++n;
  }
  closedir(dir);
  return n;
}

std::string readLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// Counts the threads that still bear the process's name. On Linux a new thread inherits its
// creator's name, so threads that a library renames drop out of the count. A thread that ends
// during the walk reads as an empty name and is not counted.
int countOwnThreads(pid_t pid) {
  const std::string base = "/proc/" + std::to_string(pid);
  const std::string name = readLine(base + "/comm");
  DIR* dir = opendir((base + "/task").c_str());
  if (dir == nullptr) return -1;
  int n = 0;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    if (readLine(base + "/task/" + entry->d_name + "/comm") == name) ++n;
  }
  closedir(dir);
  return n;
}

// With a double quote as the quote, {"a","b"} becomes "a","b" for a request; with an empty one it
// becomes a,b for a result. Nothing is escaped, so params must not hold quotes or backslashes.
std::string joinParams(const std::vector<std::string>& params, std::string_view quote) {
  std::string out;
  for (size_t i = 0; i < params.size(); ++i) {
    if (i > 0) out += ",";
    out.append(quote).append(params[i]).append(quote);
  }
  return out;
}

// A ThreadSanitizer build of the gateway or backend gets the suppressions of the libraries that
// are not instrumented, beside whatever the test run itself asked for.
void addSanitizerOptions(testing::ChildProcess::Options* o) {
#if defined(__SANITIZE_THREAD__)
  const char* given = std::getenv("TSAN_OPTIONS");
  // Options are separated by a colon, which is added only when there is something before it.
  o->env["TSAN_OPTIONS"] = std::string(given ? given : "") + (given && *given ? ":" : "") +
                           "suppressions=" MORVALEN_RELIABILITY_TSAN_SUPP;
#else
  (void)o;
#endif
}

}  // namespace

ProcStatus ReadProcStatus(pid_t pid) {
  ProcStatus out;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    std::istringstream fields(line);
    std::string name;
    fields >> name;
    if (name == "State:") {
      std::string state;
      fields >> state;
      // A zombie keeps its status file until it is reaped, so the file's presence alone does not
      // prove that the process runs.
      out.alive = state != "Z" && state != "X";
    } else if (name == "VmRSS:") {
      fields >> out.rss_kib;
    } else if (name == "Threads:") {
      fields >> out.threads;
    }
  }
  if (out.alive) {
    out.fds = countFds(pid);
    out.own_threads = countOwnThreads(pid);
  }
  return out;
}

// Raises the soft limit towards the wanted value, never beyond the hard limit, and never lowers
// it. It returns the limit in force, or 0 if that cannot be read: with soft 1024, hard 4096 and
// 10000 wanted, the result is 4096. Callers must size their load by the result.
uint64_t RaiseFileLimit(uint64_t want) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < want) {
    limit.rlim_cur =
        limit.rlim_max == RLIM_INFINITY ? want : std::min<rlim_t>(want, limit.rlim_max);
    setrlimit(RLIMIT_NOFILE, &limit);
    // Read again because setrlimit may have refused; the result must be what really holds.
    getrlimit(RLIMIT_NOFILE, &limit);
  }
  return limit.rlim_cur;
}

ExampleBackendProcess::ExampleBackendProcess(int port, std::vector<std::string> flags)
    : ExampleBackendProcess("127.0.0.1:" + std::to_string(port), std::move(flags)) {
  port_ = port;
}

ExampleBackendProcess::ExampleBackendProcess(std::string addr, std::vector<std::string> flags)
    : port_(0), addr_(std::move(addr)), flags_(std::move(flags)) {
  Restart();
}

// Starts a fresh process with the same address and flags, so a gateway already configured for it
// can reach it again. The old child is destroyed first, since both use the same address and the
// old one's working directory is replaced next. Call Ready again afterwards.
void ExampleBackendProcess::Restart() {
  child_.reset();
  dir_ = std::make_unique<testing::TempDir>();
  testing::ChildProcess::Options o;
  o.path = MORVALEN_BACKEND_BIN;
  o.cwd = dir_->path();
  o.args = {"--addr", addr_, "--threads", "4"};
  o.args.insert(o.args.end(), flags_.begin(), flags_.end());
  addSanitizerOptions(&o);
  child_ = std::make_unique<testing::ChildProcess>(std::move(o));
}

bool ExampleBackendProcess::Ready(Millis limit) {
  return child_->WaitForStderr("Example backend listening", limit);
}

void ExampleBackendProcess::Kill() {
  child_->Kill();
  child_->Wait(10s);
}

GatewayProcess::GatewayProcess(int backend_port, const WebsocketSettings& ws)
    : GatewayProcess(GatewaySetup{"127.0.0.1:" + std::to_string(backend_port), ws}) {}

// The configuration is put together as text without escaping, so the backend address must not
// contain quotes or backslashes. The admin section has to be added before the last closing brace.
GatewayProcess::GatewayProcess(const GatewaySetup& setup) : port_(testing::FreePort()) {
  const WebsocketSettings& ws = setup.websocket;
  std::ostringstream config;
  config << R"({"server":{"Addr":"127.0.0.1:)" << port_ << R"("},"gRpc":{"Addr":")"
         << setup.backend_addr << R"("},"websocket":{"WriteTimeout":)" << ws.write_timeout
         << R"(,"ReadTimeout":)" << ws.read_timeout << R"(,"PongTimeout":)" << ws.pong_timeout
         << R"(,"PingTimeout":)" << ws.ping_timeout << R"(,"MaxMessageSize":)"
         << ws.max_message_size << "}";
  if (setup.admin) {
    admin_port_ = testing::FreePort();
    config << R"(,"admin":{"Addr":"127.0.0.1:)" << admin_port_ << R"("})";
  }
  config << "}";
  dir_.Write("config.json", config.str());
  testing::ChildProcess::Options o;
  o.path = MORVALEN_GATEWAY_BIN;
  if (setup.fd_limit > 0) {
    // prlimit sets the limit and then executes the gateway in its place, under the same id.
    o.path = "/usr/bin/prlimit";
    // A single value sets both the soft and the hard limit. The "--" ends prlimit's own options,
    // so the gateway's path is taken as the command to run.
    o.args = {"--nofile=" + std::to_string(setup.fd_limit), "--", MORVALEN_GATEWAY_BIN};
  }
  o.cwd = dir_.path();
  o.unset_env = {"CONFIGURATOR_ENV", "CONFIGURATOR_ENV_PREFIX"};
  addSanitizerOptions(&o);
  child_ = std::make_unique<testing::ChildProcess>(std::move(o));
}

// The limit applies to each of the two waits, so the whole call can take about twice as long.
bool GatewayProcess::Ready(Millis limit) {
  if (!child_->WaitForStderr("UseTLS: false\n", limit)) return false;
  // The address entry comes just before the listener binds.
  return Eventually(
      [&] {
        ws_test::WsTestClient probe;
        return probe.Connect("127.0.0.1", static_cast<uint16_t>(port_)).ok();
      },
      limit);
}

// Counts over the whole log so far; to count events of one stage, subtract an earlier count. The
// search resumes one character after each match, so overlapping matches count too.
size_t GatewayProcess::Count(std::string_view text) const {
  const std::string err = Stderr();
  size_t n = 0;
  for (size_t pos = err.find(text); pos != std::string::npos; pos = err.find(text, pos + 1)) ++n;
  return n;
}

// Empty when no mark is found. Marks are tried in list order, so with several reports the one
// returned need not be the earliest in the log.
std::string GatewayProcess::FaultReport() const {
  const std::string err = Stderr();
  for (std::string_view mark : kFaultMarks) {
    if (auto pos = err.find(mark); pos != std::string::npos) return err.substr(pos, 4000);
  }
  return {};
}

bool GatewayProcess::WarmUp() {
  std::vector<ws_test::WsTestClient> clients;
  // At least 32 clients, and twice the thread count above that: 40 threads give 80.
  const int n = 2 * std::max(Status().threads, 16);
  for (int i = 0; i < n; ++i) {
    auto c = OpenClient(port_);
    if (!c.ok()) return false;
    clients.push_back(std::move(*c));
  }
  // Rounds of requests that arrive together: the backend connections that concurrent calls open
  // are part of what the gateway holds at rest afterwards.
  for (int round = 0; round < 5; ++round) {
    // All requests of a round are sent before any answer is read; reading after each send would
    // make the calls run one by one.
    for (auto& c : clients) {
      if (!c.SendText(Request("w", "warm.up", {}, round)).ok()) return false;
    }
    for (auto& c : clients) {
      if (!c.ReadMessage().ok()) return false;
    }
  }
  clients.clear();
  // The gateway must have noticed every close before a resting state is measured, or these
  // connections would count towards it. The count runs from the process's start, so call this
  // before other clients have disconnected.
  return Eventually(
      [&] { return Count("Client have been disconnected") >= static_cast<size_t>(n); }, 10s);
}

Result<ws_test::WsTestClient> OpenClient(int port, ws_test::ConnectOptions options) {
  ws_test::WsTestClient c;
  if (Error e = c.Connect("127.0.0.1", static_cast<uint16_t>(port), options); !e.ok()) return e;
  auto answer = c.Handshake("/rpc", {}, options.timeout);
  if (!answer.ok()) return answer.error();
  // Only 101, Switching Protocols, makes the connection a websocket; any other status becomes an
  // error that carries the response head.
  if (answer->status != 101) return Error::New("handshake answered with " + answer->head);
  return c;
}

std::string Request(std::string_view protocol, std::string_view method,
                    const std::vector<std::string>& params, int64_t id) {
  return std::string(R"({"protocol":")") + std::string(protocol) + R"(","method":")" +
         std::string(method) + R"(","params":[)" + joinParams(params, "\"") + R"(],"id":)" +
         std::to_string(id) + "}";
}

std::string ResultAnswer(std::string_view protocol, std::string_view method,
                         const std::vector<std::string>& params, int64_t id) {
  // The raw string needs the J delimiter because its text begins with )", which would end a plain
  // one. For method m, params a and b and id 7 the answer reads
  // {"protocol":"p","result":"m(a,b)","id":7}.
  return std::string(R"({"protocol":")") + std::string(protocol) + R"(","result":")" +
         std::string(method) + "(" + joinParams(params, "") + R"J()","id":)J" + std::to_string(id) +
         "}";
}

// The outer code is the same for every status; the status itself appears by name in the message
// and as a number in data, and the description stands in both places.
std::string StatusAnswer(std::string_view protocol, int64_t id, int32_t code,
                         std::string_view desc) {
  return std::string(R"({"protocol":")") + std::string(protocol) +
         R"(","error":{"code":-32000,"message":"rpc error: code = )" +
         std::string(status_codes::NameOf(code)) + " desc = " + std::string(desc) +
         R"(","data":{"code":)" + std::to_string(code) + R"(,"message":")" + std::string(desc) +
         R"("}},"id":)" + std::to_string(id) + "}";
}

std::string UnavailableAnswer(std::string_view protocol, int64_t id, std::string_view desc) {
  return StatusAnswer(protocol, id, status_codes::kUnavailable, desc);
}

std::string TransportClosingAnswer(std::string_view protocol, int64_t id) {
  return UnavailableAnswer(protocol, id, "transport is closing");
}

namespace {

// "0100007F:1F90" as "127.0.0.1:8080".
std::string tcpAddress(const std::string& hex) {
  const auto colon = hex.find(':');
  // An IPv4 address has eight hex digits before the colon; anything else is returned as it is.
  if (colon != 8) return hex;
  const uint32_t ip = static_cast<uint32_t>(std::stoul(hex.substr(0, 8), nullptr, 16));
  const int port = std::stoi(hex.substr(colon + 1), nullptr, 16);
  // The kernel prints the address as a host-order number, so on a little-endian machine the lowest
  // byte is the first part: 0100007F gives 7F, 00, 00, 01, which is 127.0.0.1. The port is in
  // normal order.
  return std::to_string(ip & 0xff) + "." + std::to_string((ip >> 8) & 0xff) + "." +
         std::to_string((ip >> 16) & 0xff) + "." + std::to_string(ip >> 24) + ":" +
         std::to_string(port);
}

// Socket inode to "local -> remote STATE", from the process's view of IPv4 TCP.
std::map<std::string, std::string> tcpSockets(pid_t pid) {
  // Indexed by the kernel's TCP state number, so 0A is LISTEN; numbers outside the table are shown
  // as the raw hex.
  static const char* kStates[] = {"?",          "ESTABLISHED", "SYN_SENT",  "SYN_RECV",
                                  "FIN_WAIT1",  "FIN_WAIT2",   "TIME_WAIT", "CLOSE",
                                  "CLOSE_WAIT", "LAST_ACK",    "LISTEN",    "CLOSING"};
  std::map<std::string, std::string> out;
  // The table covers the process's whole network namespace, so it also lists sockets of other
  // processes; matching by inode picks out the right ones.
  std::ifstream table("/proc/" + std::to_string(pid) + "/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
        timeout >> inode;
    const int s = std::stoi(state, nullptr, 16);
    out[inode] = tcpAddress(local) + " -> " + tcpAddress(remote) + " " +
                 (s > 0 && s < 12 ? kStates[s] : state) + " (queues " + queues + ")";
  }
  return out;
}

}  // namespace

std::string DescribeFds(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  const auto sockets = tcpSockets(pid);
  std::string out;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return "no such process\n";
  while (dirent* entry = readdir(d)) {
    if (entry->d_name[0] == '.') continue;
    char target[256] = {};
    const ssize_t n = readlink((dir + "/" + entry->d_name).c_str(), target, sizeof target - 1);
    // readlink does not terminate the text, so its length comes from the return value; a link that
    // cannot be read gives an empty target.
    std::string what(target, n > 0 ? static_cast<size_t>(n) : 0);
    if (what.rfind("socket:[", 0) == 0) {
      // Cuts the inode out of the link: "socket:[12345]" has 14 characters, so 5 are taken from
      // position 8. Sockets that are not IPv4 TCP find no entry and keep the bare link.
      const auto it = sockets.find(what.substr(8, what.size() - 9));
      if (it != sockets.end()) what += " " + it->second;
    }
    out += std::string(entry->d_name) + " " + what + "\n";
  }
  closedir(d);
  return out;
}

// Polls because the gateway closes descriptors some time after its clients leave. The last count
// is returned even when the limit passes, so the caller must compare it with the baseline.
int WaitForFds(pid_t pid, int baseline, Millis limit) {
  int fds = -1;
  Eventually(
      [&] {
        fds = ReadProcStatus(pid).fds;
        return fds <= baseline;
      },
      limit, Millis(50));
  return fds;
}

}  // namespace morvalen::reliability

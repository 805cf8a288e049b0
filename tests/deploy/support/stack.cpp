/*
 * Starts the backend, gateway and nginx as child processes and decides when they can be used. Each
 * constructor picks a free port, passes it on through arguments or a written configuration, starts
 * the process and then polls that port until it accepts a connection. Failure does not throw; it
 * leaves ok_ false for the test to check.
 */
#include "tests/deploy/support/stack.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace morvalen::testing {
namespace {

using namespace std::chrono_literals;

constexpr auto kStartTimeout = 15s;

bool connectOnce(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool connected = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return connected;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

// Tries a fresh socket about every 10 ms. A zero timeout returns false without trying at all.
bool WaitForPort(int port, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (connectOnce(port)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

std::string ReadSourceFile(const std::string& relative_path) {
  return readFile(std::string(MORVALEN_SOURCE_DIR) + "/" + relative_path);
}

int CountOf(const std::string& haystack, const std::string& text) {
  int count = 0;
  // The search resumes after the whole match, so matches do not overlap: "aa" is found twice in
  // "aaaa". `text` must not be empty, because the position would then never advance.
  for (size_t pos = haystack.find(text); pos != std::string::npos;
       pos = haystack.find(text, pos + text.size())) {
    ++count;
  }
  return count;
}

std::vector<std::string> UnsetForChildren() {
  return {"CONFIGURATOR_ENV", "CONFIGURATOR_ENV_PREFIX",
          "http_proxy",       "https_proxy",
          "HTTP_PROXY",       "HTTPS_PROXY",
          "grpc_proxy",       "no_proxy",
          "NO_PROXY"};
}

BackendProcess::BackendProcess(std::vector<std::string> extra_args) : port_(FreePort()) {
  ChildProcess::Options o;
  o.path = MORVALEN_BACKEND_BIN;
  o.args = {"--addr", "127.0.0.1:" + std::to_string(port_), "--threads", "2"};
  o.args.insert(o.args.end(), extra_args.begin(), extra_args.end());
  o.unset_env = UnsetForChildren();
  process_ = std::make_unique<ChildProcess>(std::move(o));
  // The log line shows how far startup got and the connection proves the port accepts. Each wait
  // has its own limit, so together they can take up to 30 s.
  ok_ = process_->WaitForStderr("listening", kStartTimeout) && WaitForPort(port_, kStartTimeout);
}

GatewayProcess::GatewayProcess(int backend_port) : port_(FreePort()) {
  // The file has to exist before the process starts in this directory.
  dir_.Write("config.json", R"({"server":{"Addr":"127.0.0.1:)" + std::to_string(port_) +
                                R"("},"gRpc":{"Addr":"127.0.0.1:)" + std::to_string(backend_port) +
                                R"("}})");
  ChildProcess::Options o;
  o.path = MORVALEN_GATEWAY_BIN;
  o.cwd = dir_.path();
  o.unset_env = UnsetForChildren();
  process_ = std::make_unique<ChildProcess>(std::move(o));
  ok_ =
      process_->WaitForStderr("UseTLS: false", kStartTimeout) && WaitForPort(port_, kStartTimeout);
}

void GatewayProcess::Kill() {
  process_->Kill();
  process_->Wait(10s);
}

NginxProcess::NginxProcess(const std::string& config_file, const std::vector<int>& upstream_ports)
    : config_file_(config_file), port_(FreePort()) {
  // Worker processes run as another user when the test runs as root: let them in.
  chmod(dir_.path().c_str(), 0755);
  config_ = DeriveNginxConfig(ReadSourceFile(config_file), {port_, upstream_ports, dir_.path()});
  // Leaves process_ null, which the destructor and Diagnostics both check for.
  if (config_.empty()) return;
  dir_.Write("nginx.conf", config_);
  ChildProcess::Options o;
  o.path = kNginxBin;
  // -e names the error log nginx uses before it has read the configuration, so a complaint about
  // the configuration itself also reaches the file that Diagnostics reads.
  o.args = {"-p", dir_.path() + "/",         "-c", dir_.path() + "/nginx.conf",
            "-e", dir_.path() + "/error.log"};
  process_ = std::make_unique<ChildProcess>(std::move(o));
  ok_ = WaitForPort(port_, kStartTimeout);
}

NginxProcess::~NginxProcess() {
  if (!process_) return;
  kill(process_->pid(), SIGTERM);
  process_->Wait(10s);  // the destructor of the process kills it if it is still there
}

std::string NginxProcess::Diagnostics() const {
  if (config_.empty()) return config_file_ + " could not be derived";
  return "nginx error log:\n" + readFile(dir_.path() + "/error.log") +
         (process_ ? "\nnginx stderr:\n" + process_->Stderr() : "");
}

}  // namespace morvalen::testing

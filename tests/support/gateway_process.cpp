/*
 * Starts a gateway binary on a generated config.json and observes it from outside: through its
 * standard error, its admin listener and /proc. The constructor only launches the process, so
 * Ready has to succeed before Metric or a client can count on an answer. Standard error is either
 * collected by ChildProcess or read here by ReadStderrPipe, as chosen at construction.
 */
#include "tests/support/gateway_process.h"

#include <poll.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "admin/tests/http_get.h"

namespace morvalen::testing {

using json = nlohmann::json;

GatewayProcess::GatewayProcess(const std::string& binary, int backend_port, const json& settings,
                               bool ownStderrPipe)
    : port_(FreePort()), admin_port_(FreePort()) {
  json config = {
      {"server", {{"Addr", "127.0.0.1:" + std::to_string(port_)}}},
      {"gRpc", {{"Addr", "127.0.0.1:" + std::to_string(backend_port)}}},
      {"admin", {{"Addr", "127.0.0.1:" + std::to_string(admin_port_)}}},
  };
  // Merged key by key after the defaults: {"server": {"MaxConnections": 5}} keeps the generated
  // Addr, while a key given in both places takes the test's value.
  for (const auto& [section, members] : settings.items()) {
    for (const auto& [key, value] : members.items()) config[section][key] = value;
  }
  // Has to be in place before the child starts, since that directory becomes its working
  // directory.
  dir_.Write("config.json", config.dump());
  ChildProcess::Options o;
  o.path = binary;
  o.cwd = dir_.path();
  o.unset_env = {"CONFIGURATOR_ENV", "CONFIGURATOR_ENV_PREFIX"};
  o.own_stderr_pipe = ownStderrPipe;
  child_ = std::make_unique<ChildProcess>(std::move(o));
}

bool GatewayProcess::Ready(std::chrono::milliseconds limit) {
  // One deadline for both stages: time spent waiting for the start-up line is taken from the
  // polling of /healthz.
  const auto until = std::chrono::steady_clock::now() + limit;
  const std::string started = "UseTLS: false\n";
  const bool out = child_->StderrPipe() >= 0 ? ReadStderrPipe(started, limit).ends_with(started)
                                             : child_->WaitForStderr(started, limit);
  if (!out) return false;
  while (admin::testing::HttpRequest(admin_port(), "/healthz").status != 200) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::string GatewayProcess::ReadStderrPipe(const std::string& text, std::chrono::milliseconds limit,
                                           bool anywhere) {
  std::string read_so_far;
  const auto until = std::chrono::steady_clock::now() + limit;
  const auto found = [&] {
    return anywhere ? read_so_far.find(text) != std::string::npos : read_so_far.ends_with(text);
  };
  while (!found() && std::chrono::steady_clock::now() < until) {
    pollfd in{child_->StderrPipe(), POLLIN, 0};
    // Waits in slices of 50 ms so that the deadline is checked again even when nothing arrives; an
    // interrupted poll also just goes round.
    if (::poll(&in, 1, 50) <= 0) continue;
    char buf[65536];
    const ssize_t n = ::read(in.fd, buf, anywhere ? sizeof buf : 1);
    // End of stream or a read error ends the wait early, and the caller gets what came before it.
    if (n <= 0) break;
    read_so_far.append(buf, static_cast<size_t>(n));
  }
  return read_so_far;
}

size_t GatewayProcess::Count(const std::string& text) {
  const std::string err = child_->Stderr();
  size_t n = 0;
  // Steps on by one character, so overlapping matches count: "aa" stands twice in "aaa".
  for (size_t pos = err.find(text); pos != std::string::npos; pos = err.find(text, pos + 1)) ++n;
  return n;
}

double GatewayProcess::Metric(const std::string& series) {
  const std::string body = admin::testing::HttpRequest(admin_port(), "/metrics").body;
  // The newline and the space pin the whole series name, so that a longer name that contains it
  // does not match.
  const std::string line = "\n" + series + " ";
  const size_t at = body.find(line);
  if (at == std::string::npos) return -1;
  return std::stod(body.substr(at + line.size()));
}

uint64_t GatewayProcess::ProcStatusBytes(const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(child_->pid()) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // For "VmRSS:   2048 kB", stoull skips the blanks and stops at the unit: 2048 * 1024 = 2097152
    // bytes.
    if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1)) * 1024;
  }
  return 0;
}

}  // namespace morvalen::testing

// The parts of a deployment, as processes of a test on 127.0.0.1: the example backend, gateways and
// nginx. Each one is started on a free port and is ready (accepting connections) once its
// constructor has returned with ok() true; the destructor stops it by its process id.
//
//   BackendProcess backend;
//   GatewayProcess gateway(backend.port());
//   ASSERT_TRUE(backend.ok() && gateway.ok()) << gateway.process().Stderr();
//   gateway.Connections();  // "Client have been connected" lines so far
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/deploy/support/nginx_config.h"
#include "tests/support/process.h"

namespace morvalen::testing {

inline constexpr char kNginxBin[] = "/usr/sbin/nginx";

// True once a TCP connection to 127.0.0.1:port succeeds, false when `timeout` passes first.
bool WaitForPort(int port, std::chrono::milliseconds timeout);

// A file of the source tree, by its path from the repository root; "" when it cannot be read.
std::string ReadSourceFile(const std::string& relative_path);

// Occurrences of `text` in `haystack`.
int CountOf(const std::string& haystack, const std::string& text);

// The environment variables that would change what a gateway or the backend does: removed from
// every child of these tests.
std::vector<std::string> UnsetForChildren();

class BackendProcess {
 public:
  // `extra_args` are flags of the example backend (examples/backend/flags.h).
  explicit BackendProcess(std::vector<std::string> extra_args = {});
  bool ok() const { return ok_; }
  int port() const { return port_; }
  ChildProcess& process() { return *process_; }

 private:
  int port_;
  std::unique_ptr<ChildProcess> process_;
  bool ok_ = false;
};

// A gateway in a temporary working directory of its own, with a config.json that makes it listen
// on a free port and call the backend on `backend_port`.
class GatewayProcess {
 public:
  explicit GatewayProcess(int backend_port);
  bool ok() const { return ok_; }
  int port() const { return port_; }
  ChildProcess& process() { return *process_; }
  // The WebSocket clients it has registered so far.
  int Connections() { return CountOf(process_->Stderr(), "Client have been connected\n"); }
  // Ends it at once with SIGKILL, as a crash or an OOM kill would, and reaps it.
  void Kill();

 private:
  TempDir dir_;
  int port_;
  std::unique_ptr<ChildProcess> process_;
  bool ok_ = false;
};

// nginx in the foreground with one of the deployment's configurations (a path from the
// repository root) derived for `upstream_ports` (nginx_config.h). Stopped with SIGTERM, so that
// the master ends its workers too.
class NginxProcess {
 public:
  NginxProcess(const std::string& config_file, const std::vector<int>& upstream_ports);
  ~NginxProcess();
  bool ok() const { return ok_; }
  int port() const { return port_; }
  // Why it is not ok: the derivation, or nginx's own error log.
  std::string Diagnostics() const;

 private:
  TempDir dir_;
  std::string config_file_;
  int port_;
  std::string config_;
  std::unique_ptr<ChildProcess> process_;
  bool ok_ = false;
};

}  // namespace morvalen::testing

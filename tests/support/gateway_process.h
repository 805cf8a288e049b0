// GatewayProcess: the gateway binary as an operator runs it, in a temporary working directory
// with a config.json of the test's making: its own listen and admin addresses on free loopback
// ports, the backend's address, and whatever settings the test adds, section by section.
//
//   GatewayProcess gateway(MORVALEN_GATEWAY_BIN, backend.port(),
//                          {{"server", {{"MaxConnections", 5}}}});
//   ASSERT_TRUE(gateway.Ready()) << gateway.process().Stderr();
//
// Thread-safety: none; one test thread uses it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "tests/support/process.h"

namespace morvalen::testing {

class GatewayProcess {
 public:
  // `settings`: {"section": {"Key": value, ...}, ...}, merged into the generated configuration.
  // `ownStderrPipe`: the test reads the gateway's standard error itself (ReadStderrPipe), instead
  // of having it collected for Stderr() and Count().
  GatewayProcess(const std::string& binary, int backend_port, const nlohmann::json& settings = {},
                 bool ownStderrPipe = false);

  // Once the start-up line is out and the admin listener answers /healthz.
  bool Ready(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // With an owned standard error: reads it until what was read ends with `text` (or holds it,
  // when `anywhere`), or the time is up; what was read. Up to `text` it reads one byte at a time,
  // so that nothing after it is taken early, unless `anywhere`.
  std::string ReadStderrPipe(const std::string& text, std::chrono::milliseconds limit,
                             bool anywhere = false);
  uint16_t port() const { return static_cast<uint16_t>(port_); }
  uint16_t admin_port() const { return static_cast<uint16_t>(admin_port_); }
  ChildProcess& process() { return *child_; }
  // How often `text` stands in the gateway's standard error so far.
  size_t Count(const std::string& text);
  // One sample of /metrics by its exact series (name and labels); -1 when absent.
  double Metric(const std::string& series);
  // A field of /proc/PID/status that counts kB ("VmRSS", "VmHWM"), in bytes; 0 when unread.
  uint64_t ProcStatusBytes(const std::string& field);

 private:
  int port_;
  int admin_port_;
  TempDir dir_;
  std::unique_ptr<ChildProcess> child_;
};

}  // namespace morvalen::testing

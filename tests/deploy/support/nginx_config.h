// The nginx configuration of a test, made from one of the deployment's own files in deploy/nginx/
// so that the test exercises what operators install: its locations, headers and balancing stay as
// they are; only where it listens, which servers it balances and where it keeps its files change.
#pragma once

#include <string>
#include <vector>

namespace morvalen::testing {

struct NginxSite {
  int listen_port = 0;              // on 127.0.0.1
  std::vector<int> upstream_ports;  // the upstream servers, on 127.0.0.1
  std::string dir;                  // pid, logs and temporary files
};

// The deployment's configuration with its listen lines replaced by one on 127.0.0.1 (keeping the
// parameters of the first, such as http2), its upstream servers by the given ones (keeping the
// parameters of the first server line), its user, pid and log lines by files in `dir`, and nginx
// kept in the foreground. Returns "" when `source` lacks an
// upstream server line, a listen line or an http block, which the replacement needs.
std::string DeriveNginxConfig(const std::string& source, const NginxSite& site);

}  // namespace morvalen::testing

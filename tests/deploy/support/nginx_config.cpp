/*
 * Rewrites an nginx configuration line by line: the first word of a line decides whether it is
 * dropped, replaced or copied through unchanged. Small helpers cut a line into indent, directive
 * and parameters. The loop carries flags that tell whether it is inside an upstream block and
 * which replacements have happened, and at the end they decide between the finished text and an
 * empty string.
 */
#include "tests/deploy/support/nginx_config.h"

#include <sstream>

namespace morvalen::testing {
namespace {

// The first word of a configuration line, without its leading blanks.
std::string directive(const std::string& line) {
  size_t start = line.find_first_not_of(" \t");
  if (start == std::string::npos) return "";
  size_t end = line.find_first_of(" \t;", start);
  return line.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

std::string indentOf(const std::string& line) {
  return line.substr(0, line.find_first_not_of(" \t"));
}

// What follows the address of a server or listen line:
// "server 127.0.0.1:8081 max_fails=1 fail_timeout=10s;" -> " max_fails=1 fail_timeout=10s"
std::string parametersAfterAddress(const std::string& line, const std::string& word) {
  size_t start = line.find(word) + word.size();
  start = line.find_first_not_of(" \t", start);
  size_t after_address = line.find_first_of(" \t;", start);
  size_t semicolon = line.rfind(';');
  // An address that runs up to the semicolon, as in "listen 8080;", has no parameters: both
  // positions are then equal.
  if (after_address == std::string::npos || semicolon == std::string::npos ||
      semicolon <= after_address) {
    return "";
  }
  return line.substr(after_address, semicolon - after_address);
}

std::string httpPreamble(const std::string& indent, const std::string& dir) {
  std::string out;
  out += indent + "access_log " + dir + "/access.log;\n";
  for (const char* kind : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
    out += indent + kind + "_temp_path " + dir + "/" + kind + "_temp;\n";
  }
  return out;
}

}  // namespace

std::string DeriveNginxConfig(const std::string& source, const NginxSite& site) {
  std::ostringstream out;
  out << "daemon off;\n"
      << "pid " << site.dir << "/nginx.pid;\n"
      << "error_log " << site.dir << "/error.log info;\n";
  std::istringstream in(source);
  std::string line;
  bool in_upstream = false, upstream_done = false, listen_done = false, http_seen = false;
  while (std::getline(in, line)) {
    const std::string word = directive(line);
    // A second pid line would be a duplicate directive to nginx, and the source's log paths would
    // lead outside `site.dir`.
    if (word == "user" || word == "pid" || word == "error_log" || word == "access_log") continue;
    if (word == "worker_processes") {
      out << indentOf(line) << "worker_processes 2;\n";
      continue;
    }
    if (word == "upstream") in_upstream = true;
    if (in_upstream && word == "}") in_upstream = false;
    // A "server {" block outside an upstream has the same first word, so the flag is what keeps it
    // from being replaced.
    if (in_upstream && word == "server") {
      if (!upstream_done) {
        // With ports 9001 and 9002 the first server line becomes two lines with the same
        // parameters; later server lines are dropped.
        for (int port : site.upstream_ports) {
          out << indentOf(line) << "server 127.0.0.1:" << port << parametersAfterAddress(line, word)
              << ";\n";
        }
      }
      upstream_done = true;
      continue;
    }
    if (word == "listen") {
      if (!listen_done) {
        out << indentOf(line) << "listen 127.0.0.1:" << site.listen_port
            << parametersAfterAddress(line, word) << ";\n";
      }
      listen_done = true;
      continue;
    }
    out << line << "\n";
    if (word == "http") {
      http_seen = true;
      out << httpPreamble(indentOf(line) + "    ", site.dir);
    }
  }
  if (!upstream_done || !listen_done || !http_seen) return "";
  return out.str();
}

}  // namespace morvalen::testing

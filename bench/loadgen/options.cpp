/*
 * Turns the command line into a filled Options value or the text of the first mistake found.
 * ParseOptions walks the arguments from left to right, sets the switches itself and hands a flag
 * and its value to ApplyFlag, which passes structured values to the Parse helpers and checks
 * numbers against the range of their flag. The helpers write straight into the Options being
 * built; when one fails, ParseOptions returns the error alone, so half-applied values do not reach
 * the caller.
 */
#include "bench/loadgen/options.h"

#include <boost/asio/ip/address.hpp>
#include <cstdlib>
#include <set>
#include <string_view>

namespace morvalen::loadgen {
namespace {

// Enough for a 4 MiB message made of nothing but empty parameters.
constexpr double kMaxParams = 2000000;

bool PlainText(std::string_view s) {
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

Result<double> ParseNumber(const std::string& flag, const char* text, double min, double max) {
  char* end = nullptr;
  const double v = std::strtod(text, &end);
  // Refuses a text with no number in it, one with something left over, as in "10s", and a value
  // out of bounds. The range test is a negated conjunction so that "nan", which strtod accepts and
  // which fails the comparisons, is refused too.
  if (end == text || *end != '\0' || !(v >= min && v <= max)) {
    return Error::New(flag + ": expected a number in [" + std::to_string(min) + ", " +
                      std::to_string(max) + "], got \"" + text + "\"");
  }
  return v;
}

Error ParseUrl(const std::string& url, Options& o) {
  const std::string scheme = "ws://";
  if (url.rfind(scheme, 0) != 0) return Error::New("--url: only ws:// is supported");
  const size_t host_start = scheme.size();
  const size_t slash = url.find('/', host_start);
  // Without a slash the length is npos - 5, still far beyond the text; substr stops at the end, so
  // the whole rest becomes the authority.
  const std::string authority = url.substr(host_start, slash - host_start);
  o.path = slash == std::string::npos ? "/" : url.substr(slash);
  const size_t colon = authority.rfind(':');
  if (colon == std::string::npos) return Error::New("--url: a port is required");
  o.host = authority.substr(0, colon);
  Result<double> port = ParseNumber("--url port", authority.c_str() + colon + 1, 1, 65535);
  if (!port.ok()) return port.error();
  o.port = static_cast<uint16_t>(*port);
  return Error();
}

// Appends, so repeated flags add up, and the first one is the tree that burst mode samples.
// "web=1234" is named "web", a bare "1234" is named "gateway".
Error ParseWatch(const std::string& value, Options& o) {
  const size_t eq = value.find('=');
  const std::string name = eq == std::string::npos ? "gateway" : value.substr(0, eq);
  const std::string pid = eq == std::string::npos ? value : value.substr(eq + 1);
  Result<double> n = ParseNumber("--watch", pid.c_str(), 1, 4194304);
  if (!n.ok()) return n.error();
  o.watches.push_back(Watch{name, static_cast<pid_t>(*n)});
  return Error();
}

// A new Mode is accepted once it is in both this list and ModeName; the error text names the modes
// separately.
Error ParseMode(const std::string& value, Options& o) {
  for (Mode mode : {Mode::kThroughput, Mode::kChurn, Mode::kIdle, Mode::kPaced, Mode::kBurst}) {
    if (value == ModeName(mode)) {
      o.mode = mode;
      return Error();
    }
  }
  return Error::New("--mode: throughput, churn, idle, paced or burst");
}

// A comma-separated list of IP addresses, every one checked.
Error ParseSources(const std::string& value, Options& o) {
  o.sources.clear();
  size_t start = 0;
  while (start <= value.size()) {
    // The min turns npos into the end of the text. Without it the last piece would set start to
    // npos + 1, which wraps to 0, and the loop would begin again.
    const size_t comma = std::min(value.find(',', start), value.size());
    const std::string address = value.substr(start, comma - start);
    boost::system::error_code ec;
    boost::asio::ip::make_address(address, ec);
    if (ec) return Error::New("--source: not an IP address: \"" + address + "\"");
    o.sources.push_back(address);
    start = comma + 1;
  }
  return Error();
}

// Applies one flag that takes a value.
Error ApplyFlag(const std::string& flag, const char* value, Options& o) {
  // A flag listed here also needs a branch in the chain below; without one even a good number is
  // reported as out of range.
  static const std::set<std::string> kNumeric = {
      "--conns",       "--threads",          "--duration",    "--warmup",    "--requests",
      "--timeout",     "--params",           "--params-size", "--rate",      "--hold",
      "--result-size", "--connect-parallel", "--settle",      "--sample-ms", "--retry-refused"};
  Result<double> n = 0.0;
  if (flag == "--url") return ParseUrl(value, o);
  if (flag == "--mode") return ParseMode(value, o);
  if (flag == "--watch") return ParseWatch(value, o);
  if (flag == "--source") return ParseSources(value, o);
  if (flag == "--label") {
    o.label = value;
  } else if (flag == "--ready-file") {
    o.ready_file = value;
  } else if (flag == "--go-file") {
    o.go_file = value;
  } else if (flag == "--protocol" || flag == "--method") {
    if (!PlainText(value)) return Error::New(flag + ": letters, digits, '.', '_' and '-' only");
    (flag == "--protocol" ? o.wire.protocol : o.wire.method) = value;
  } else if (kNumeric.count(flag) == 0) {
    return Error::New("unknown flag: " + flag);
  } else if ((n = ParseNumber(flag, value, 0, 1e12)).ok()) {
    // A branch needs both its name and its range to match: "--conns 0" fails its own range,
    // matches no other name and ends in the out-of-range error. The integer casts drop a fraction,
    // so "--params 2.7" gives 2.
    const double v = *n;
    if (flag == "--conns" && v >= 1 && v <= 1000000) {
      o.conns = static_cast<int>(v);
    } else if (flag == "--threads" && v <= 1024) {
      o.threads = static_cast<int>(v);
    } else if (flag == "--duration" && v > 0 && v <= 3600) {
      o.duration_s = v;
    } else if (flag == "--warmup" && v <= 600) {
      o.warmup_s = v;
    } else if (flag == "--requests") {
      // Needs no range of its own: the 0 to 1e12 enforced by ParseNumber fits uint64_t.
      o.max_requests = static_cast<uint64_t>(v);
    } else if (flag == "--timeout" && v > 0 && v <= 600) {
      o.timeout_s = v;
    } else if (flag == "--connect-parallel" && v >= 1 && v <= 10000) {
      o.connect_parallel = static_cast<int>(v);
    } else if (flag == "--params" && v >= 1 && v <= kMaxParams) {
      o.wire.params = static_cast<int>(v);
    } else if (flag == "--params-size" && v <= 64 * 1024 * 1024) {
      o.wire.params_size = static_cast<size_t>(v);
    } else if (flag == "--result-size" && v <= 64 * 1024 * 1024) {
      o.wire.result_size = static_cast<size_t>(v);
    } else if (flag == "--rate" && v > 0 && v <= 100000) {
      o.rate = v;
    } else if (flag == "--hold" && v <= 3600) {
      o.hold_s = v;
    } else if (flag == "--settle" && v <= 3600) {
      o.settle_s = v;
    } else if (flag == "--sample-ms" && v >= 1 && v <= 10000) {
      o.sample_ms = v;
    } else if (flag == "--retry-refused" && v <= 3600) {
      o.retry_refused_s = v;
    } else {
      return Error::New(flag + ": value out of range: " + value);
    }
  } else {
    return n.error();
  }
  return Error();
}

}  // namespace

const char* ModeName(Mode mode) {
  switch (mode) {
    case Mode::kThroughput:
      return "throughput";
    case Mode::kChurn:
      return "churn";
    case Mode::kIdle:
      return "idle";
    case Mode::kPaced:
      return "paced";
    case Mode::kBurst:
      return "burst";
  }
  return "?";
}

// The defaults and limits in this text are written by hand and have to change together with the
// initial values in Options, the checks in ApplyFlag and kMaxParams.
std::string Usage() {
  return R"(usage: loadgen [flags]
  --url ws://HOST:PORT/PATH   gateway endpoint (default ws://127.0.0.1:8080/rpc)
  --mode M                    throughput | churn | idle | paced | burst (default throughput)
  --conns N                   connections (churn: concurrent workers) (default 16)
  --duration S                measured seconds (idle: seconds held; burst: the longest wait
                              for the answers) (default 6)
  --warmup S                  unrecorded seconds before measuring (default 1)
  --requests N                stop after N measured requests as well (default: time only)
  --threads N                 load threads, one io_context each (default: one per usable core)
  --params N                  parameters per request, up to 2,000,000 (default 2)
  --params-size B             bytes of all parameters together, at least 12 (default 32)
  --result-size B             the backend pads results with 'x' to B bytes (default 0)
  --method T.M --protocol P   request fields (default bench.echo, p)
  --echo                      expect each request back as it was sent (an echo server)
  --timeout S                 connect, handshake and per-answer limit (default 10)
  --connect-parallel N        handshakes in flight per thread while opening (default 32)
  --retry-refused S           a handshake refused with 503 is tried again after its Retry-After,
                              for at most S seconds (default 0: a refusal is a failure)
  --no-request                idle mode: hold the connections without a first request
  --source A[,A...]           connect from these local addresses, in turn (e.g. 127.0.0.2)
  --rate R                    paced: requests per second on each connection (default 1)
  --hold S                    paced: hold at most S seconds before the paced phase (default 10)
  --go-file PATH              paced: start the paced phase as soon as PATH exists
  --settle S                  burst: sample memory S seconds after the last answer (default 10)
  --sample-ms N               burst: read the first watched process's RSS every N ms (default 10)
  --watch [NAME=]PID          report CPU and memory of this process tree (repeatable)
  --ready-file PATH           idle, paced: create PATH once all connections are open
  --label TEXT                copied into the report
  --json                      one JSON line instead of the table
  --buckets                   with --json: the latency histogram's buckets too, for merging
                              the runs of several processes
)";
}

// Parsing stops at the first error, so --help wins over mistakes after it but not over one before
// it. Its "help" error is what main recognises to print the usage and exit with 0. A repeated flag
// overrides the earlier one, except --watch.
Result<Options> ParseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--help" || flag == "-h") return Error::New("help");
    if (flag == "--json") {
      o.json = true;
      continue;
    }
    if (flag == "--no-request") {
      o.idle_request = false;
      continue;
    }
    if (flag == "--buckets") {
      o.buckets = true;
      continue;
    }
    if (flag == "--echo") {
      o.wire.echo = true;
      continue;
    }
    // From here on an argument needs a successor, so a new switch without a value has to be
    // handled above this line.
    if (i + 1 >= argc) return Error::New(flag + ": missing value");
    // The increment consumes the value whatever it looks like: "--label --json" stores "--json" as
    // the label and does not switch JSON on.
    if (Error err = ApplyFlag(flag, argv[++i], o); !err.ok()) return err;
  }
  return o;
}

}  // namespace morvalen::loadgen

// The gateway as a process: what it prints at start, how it fails, and that it answers HTTP.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "banner.h"
#include "tests/support/process.h"

namespace morvalen::testing {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// `extra_server` is spliced in raw after Addr, inside the server object, so it must start with its
// own comma: `,"Tls":true` adds a second key there.
std::string configJSON(int port, const std::string& extra_server = "") {
  return R"({"server":{"Addr":"127.0.0.1:)" + std::to_string(port) + "\"" + extra_server +
         R"(},"gRpc":{"Addr":"127.0.0.1:1"}})";
}

ChildProcess::Options gateway(const TempDir& dir) {
  ChildProcess::Options o;
  o.path = MORVALEN_GATEWAY_BIN;
  // The gateway looks for config.json in its working directory, so each test gives it a directory
  // of its own.
  o.cwd = dir.path();
  o.unset_env = {"CONFIGURATOR_ENV", "CONFIGURATOR_ENV_PREFIX"};
  return o;
}

// Sends a raw request and reads until the peer closes or `responses` answers have arrived.
std::string rawHTTP(int port, const std::string& request, int responses = 1) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  // The address entry is written just before the listener binds: retry briefly.
  boost::system::error_code connect_ec;
  for (int attempt = 0; attempt < 200; ++attempt) {
    socket.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)},
                   connect_ec);
    if (!connect_ec) break;
    // The socket is closed after a failed attempt; the next connect() opens it afresh.
    socket.close();
    std::this_thread::sleep_for(10ms);
  }
  if (connect_ec) return "connect failed: " + connect_ec.message();
  asio::write(socket, asio::buffer(request));
  std::string out;
  char buf[8192];
  boost::system::error_code ec;
  // Counts the blank lines that end response heads, not whole bodies. Each call searches all of
  // `out` again, so a terminator split between two reads is still found.
  auto complete = [&] {
    size_t count = 0, pos = 0;
    while ((pos = out.find("\r\n\r\n", pos)) != std::string::npos) ++count, pos += 4;
    return static_cast<int>(count) >= responses;
  };
  while (!complete()) {
    size_t n = socket.read_some(asio::buffer(buf), ec);
    // The end of the stream also arrives as an error, so a peer that closes early yields what it
    // had sent so far.
    if (ec) break;
    out.append(buf, n);
  }
  // Let the last body arrive.
  socket.non_blocking(true);
  std::this_thread::sleep_for(50ms);
  // The read is non-blocking: with nothing waiting it sets an error and `out` stays as it is. At
  // most one more buffer of 8192 bytes is added.
  size_t n = socket.read_some(asio::buffer(buf), ec);
  if (!ec) out.append(buf, n);
  return out;
}

// True when "YYYY/MM/DD HH:MM:SS " starts at `pos`.
bool prefixAt(const std::string& text, size_t pos) {
  // Twenty characters, the number the first test skips to reach an entry's text. Each d stands for
  // any digit and the rest must match exactly; ranges are not checked, so 9999/99/99 would pass as
  // a date.
  static constexpr std::string_view kShape = "dddd/dd/dd dd:dd:dd ";
  if (pos + kShape.size() > text.size()) return false;
  for (size_t i = 0; i < kShape.size(); ++i) {
    char c = text[pos + i];
    if (kShape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(c)) : c != kShape[i]) {
      return false;
    }
  }
  return true;
}

TEST(StartupTest, PrintsVersionUrlBannerAndAddressThenServesHTTP) {
  TempDir dir;
  int port = FreePort();
  dir.Write("config.json", configJSON(port));
  ChildProcess p(gateway(dir));
  // This text ends the last of the five entries checked below, so waiting for it means the others
  // are already collected.
  ASSERT_TRUE(p.WaitForStderr("UseTLS: false\n", 10s)) << p.Stderr();
  std::string err = p.Stderr();

  // Every entry starts with the date-time prefix; the banner is its own entry.
  std::vector<std::string> entries;
  const std::string& text = err;
  std::vector<size_t> starts;
  for (size_t pos = 0; pos < text.size(); ++pos) {
    // A prefix counts only at the start of a line, so the lines of the banner stay part of one
    // entry.
    if ((pos == 0 || text[pos - 1] == '\n') && prefixAt(text, pos)) starts.push_back(pos);
  }
  ASSERT_GE(starts.size(), 5u) << err;
  for (size_t i = 0; i < starts.size(); ++i) {
    size_t end = i + 1 < starts.size() ? starts[i + 1] : text.size();
    std::string entry = text.substr(starts[i] + 20, end - starts[i] - 20);
    // The backend connection, made in the background, may say at any time that it cannot reach
    // the backend (there is none here).
    if (entry.rfind("Backend unreachable: ", 0) == 0) continue;
    entries.push_back(std::move(entry));
  }
  ASSERT_GE(entries.size(), 5u) << err;
  EXPECT_EQ(entries[0], "Version: 1.0.0\n");
  EXPECT_EQ(entries[1].rfind("Url: ", 0), 0u);
  EXPECT_EQ(entries[2], std::string(kBanner) + "\n");
  EXPECT_EQ(entries[3], "Client of GRPC is created\n");
  EXPECT_EQ(entries[4], "Address: 127.0.0.1:" + std::to_string(port) + ", UseTLS: false\n");
  EXPECT_EQ(starts[0], 0u);

  std::string notFound =
      rawHTTP(port, "GET /nothing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(notFound.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << notFound;
  EXPECT_NE(notFound.find("text/plain"), std::string::npos);

  // Keep-alive: two requests on one connection, both answered.
  std::string two = rawHTTP(port,
                            "GET /a HTTP/1.1\r\nHost: x\r\n\r\n"
                            "GET /debug/requests HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                            2);
  // Only the presence of both statuses is checked, 404 for /a and 200 for the debug page; their
  // order is not.
  EXPECT_NE(two.find("404 Not Found"), std::string::npos) << two;
  EXPECT_NE(two.find("HTTP/1.1 200 OK"), std::string::npos) << two;
  EXPECT_NE(two.find("text/html"), std::string::npos) << two;

  std::string events =
      rawHTTP(port, "GET /debug/events HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(events.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << events;
  std::string rpc = rawHTTP(port, "GET /rpc HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(rpc.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << rpc;
}

TEST(StartupTest, TlsTrueIsOnlyPrinted) {
  TempDir dir;
  int port = FreePort();
  dir.Write("config.json", configJSON(port, R"(,"Tls":true)"));
  ChildProcess p(gateway(dir));
  ASSERT_TRUE(p.WaitForStderr(", UseTLS: true\n", 10s)) << p.Stderr();
  // The request is sent in plain text, so a readable 404 shows that the listener speaks plain HTTP
  // although the setting is true.
  std::string answer = rawHTTP(port, "GET /x HTTP/1.0\r\n\r\n");
  EXPECT_EQ(answer.rfind("HTTP/1.0 404", 0), 0u) << answer;
}

TEST(StartupTest, BadConfigurationEndsWithConfigErrorAndStatus1) {
  struct Case {
    const char* name;
    std::string config;  // empty: no config.json at all
  } cases[] = {
      {"malformed", "{\"server\": {"},
      {"empty file", " "},
      {"missing backend address", R"({"server":{"Addr":"127.0.0.1:1"}})"},
      {"out of range",
       R"({"server":{"Addr":"a:1"},"gRpc":{"Addr":"b:1"},"websocket":{"PongTimeout":256}})"},
      {"no file", ""},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // An empty string means that no file is written, which is why the empty-file case holds a
    // single space.
    if (!c.config.empty()) dir.Write("config.json", c.config);
    ChildProcess p(gateway(dir));
    auto status = p.Wait(10s);
    ASSERT_TRUE(status.has_value()) << c.name;
    // Status 1 is the gateway's own exit; ChildProcess reports 127 when the program could not be
    // started and 128 + signal when it was killed.
    EXPECT_EQ(*status, 1) << c.name;
    std::string err = p.Stderr();
    // Keeps the substr below in range: with fewer than 13 characters, size() - 13 would wrap
    // round.
    ASSERT_GE(err.size(), 21u) << c.name;
    EXPECT_EQ(err.substr(err.size() - 13), "Config error\n") << c.name << ": " << err;
    EXPECT_EQ(err.find("Version"), std::string::npos) << c.name;
  }
}

TEST(StartupTest, ConfigurationFromTheEnvironmentAlone) {
  TempDir dir;
  int port = FreePort();
  auto o = gateway(dir);
  // The two names differ in style, upper case and mixed case with an extra ServerConfig part, and
  // both must be understood: a run without a backend address ends with a config error.
  o.env = {{"CONFIGURATOR_SERVER_ADDR", "127.0.0.1:" + std::to_string(port)},
           {"Configurator_GRpc_ServerConfig_Addr", "127.0.0.1:1"}};
  ChildProcess p(o);
  ASSERT_TRUE(p.WaitForStderr("UseTLS: false\n", 10s)) << p.Stderr();
  EXPECT_TRUE(p.WaitForStdout("Failed to find configuration " + dir.path() + "/config.json\n", 5s))
      << p.Stdout();
}

TEST(StartupTest, UnusableAddressIsLoggedAndEndsWithStatus1) {
  asio::io_context io;
  // Port 0 lets the system pick a free port; `taken` keeps listening on it through the loop, so
  // the gateway's own bind must fail.
  asio::ip::tcp::acceptor taken(io, {asio::ip::make_address("127.0.0.1"), 0});
  int port = taken.local_endpoint().port();
  for (std::string addr :
       {"127.0.0.1:" + std::to_string(port), std::string("127.0.0.1:notaport")}) {
    TempDir dir;
    dir.Write("config.json",
              R"({"server":{"Addr":")" + addr + R"("},"gRpc":{"Addr":"127.0.0.1:1"}})");
    ChildProcess p(gateway(dir));
    auto status = p.Wait(10s);
    ASSERT_TRUE(status.has_value()) << addr;
    EXPECT_EQ(*status, 1) << addr;
    std::string err = p.Stderr();
    auto address = err.find("Address: " + addr + ", UseTLS: false\n");
    ASSERT_NE(address, std::string::npos) << err;
    // Exactly one more entry: the failure's text. The backend connection, made in the background,
    // may add its own entry (an unreachable backend) at any time.
    std::string rest = err.substr(address);
    rest = rest.substr(rest.find('\n') + 1);
    for (size_t at; (at = rest.find(" Backend unreachable: ")) != std::string::npos;) {
      size_t start = rest.rfind('\n', at);
      // The erase takes the whole line around the match. With "T fail\nT Backend unreachable:
      // x\n", at is 8, start is 7 and the newline is at 31, so 25 characters go and "T fail\n"
      // remains.
      start = start == std::string::npos ? 0 : start + 1;
      rest.erase(start, rest.find('\n', at) + 1 - start);
    }
    EXPECT_TRUE(prefixAt(rest, 0)) << rest;
    EXPECT_EQ(std::count(rest.begin(), rest.end(), '\n'), 1) << rest;
  }
}

}  // namespace
}  // namespace morvalen::testing

// morvalen-call: sends one request to a Morvalen gateway and prints the response.
//
//   morvalen-call [--timeout SECONDS] ws://HOST:PORT/PATH target.method [param ...]
//
// Exit status: 0 when a response arrived (it is printed on standard output with a line break),
// 1 when the connection failed or ended without a response, or time ran out; 2 on a usage error.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commons/fault.h"
#include "wire/escape.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;

// Makes each awaited operation return a tuple that starts with its error code instead of throwing,
// so that `call` can give every failure its own message.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
constexpr char kUsage[] =
    "usage: morvalen-call [--timeout SECONDS] ws://HOST:PORT/PATH target.method [param ...]\n";

struct URL {
  std::string host;  // without the brackets of an IPv6 literal
  std::string port = "80";
  std::string path = "/";
  // The authority as typed, with port and brackets. It serves as the handshake's Host and in the
  // connection error, while the resolver gets the bare `host`.
  std::string hostHeader;
};

struct Args {
  URL url;
  std::string method;
  std::vector<std::string> params;
  double timeoutSeconds = 10;
};

// What became of the call; `message` is the response, or the reason there is none.
struct Outcome {
  // Still false after the run means that time ran out.
  bool done = false;
  bool responded = false;
  std::string message;
};

void printError(const std::string& text) {
  std::string line = "morvalen-call: " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

bool parseSeconds(std::string_view text, double* seconds) {
  // strtod needs a terminated string, which a string_view does not promise.
  const std::string copy(text);
  char* end = nullptr;
  const double value = std::strtod(copy.c_str(), &end);
  // The whole text must be a number, so "5s" fails. !(value > 0) also turns away NaN, and the
  // limit of a year shuts out infinity and keeps the later conversion to nanoseconds within 64
  // bits.
  if (copy.empty() || end != copy.c_str() + copy.size() || !(value > 0) || value > 86400 * 365) {
    return false;
  }
  *seconds = value;
  return true;
}

bool parsePort(std::string_view text) {
  // At most five digits keeps atoi within int; "99999" gets that far and is refused by the range
  // check below.
  if (text.empty() || text.size() > 5) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  const int port = std::atoi(std::string(text).c_str());
  return port > 0 && port <= 65535;
}

// ws://HOST[:PORT][/PATH]; HOST may be a bracketed IPv6 literal.
bool parseURL(std::string_view text, URL* url) {
  constexpr std::string_view kScheme = "ws://";
  if (text.substr(0, kScheme.size()) != kScheme) return false;
  text.remove_prefix(kScheme.size());
  const size_t slash = text.find('/');
  std::string_view authority = text.substr(0, slash);
  if (slash != std::string_view::npos) url->path = std::string(text.substr(slash));
  url->hostHeader = std::string(authority);
  size_t hostEnd = 0;
  if (!authority.empty() && authority[0] == '[') {
    hostEnd = authority.find(']');
    if (hostEnd == std::string_view::npos) return false;
    url->host = std::string(authority.substr(1, hostEnd - 1));
    // Steps past the bracket, so that `rest` is empty or should start with the port's colon.
    ++hostEnd;
  } else {
    // find gives npos, the largest size_t, when there is no colon; the minimum then takes the
    // whole authority as the host.
    hostEnd = std::min(authority.find(':'), authority.size());
    url->host = std::string(authority.substr(0, hostEnd));
  }
  const std::string_view rest = authority.substr(hostEnd);
  if (!rest.empty()) {
    // A colon with nothing after it is refused too, because parsePort rejects empty text.
    if (rest[0] != ':' || !parsePort(rest.substr(1))) return false;
    url->port = std::string(rest.substr(1));
  }
  return !url->host.empty();
}

// Options come before the URL; everything after it is the method and its parameters.
std::optional<std::string> parseArgs(int argc, char** argv, Args* args) {
  // Returns the text of the usage error, or nullopt when `args` is complete.
  int i = 1;
  for (; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--timeout") {
      // The bounds test comes first, so a trailing "--timeout" is reported without reading past
      // the arguments.
      if (++i == argc || !parseSeconds(argv[i], &args->timeoutSeconds)) {
        return "--timeout needs a positive number of seconds";
      }
    } else if (arg.substr(0, 10) == "--timeout=") {
      if (!parseSeconds(arg.substr(10), &args->timeoutSeconds)) {
        return "--timeout needs a positive number of seconds";
      }
    } else if (arg == "--") {
      ++i;
      break;
    } else if (arg.size() > 1 && arg[0] == '-') {
      // A lone "-" is not taken for an option; it ends the scan and then fails as a URL.
      return "unknown option " + std::string(arg);
    } else {
      // The scan stops at the URL, so a later parameter such as "-5" reaches the method as it is.
      break;
    }
  }
  // From here argv[i] is the URL and argv[i + 1] the method; what follows may be empty.
  if (argc - i < 2) return "a URL and a method are required";
  if (!parseURL(argv[i], &args->url)) return "not a ws:// URL: " + std::string(argv[i]);
  args->method = argv[i + 1];
  args->params.assign(argv + i + 2, argv + argc);
  return std::nullopt;
}

std::string buildRequest(const Args& args) {
  using morvalen::wire::AppendString;
  // The literals put no quotes round the values and leave that to AppendString. Method a.b with x
  // and y gives {"protocol":"morvalen-call","method":"a.b","params":["x","y"],"id":1}.
  std::string request = R"({"protocol":"morvalen-call","method":)";
  AppendString(args.method, &request);
  request += R"(,"params":[)";
  for (size_t i = 0; i < args.params.size(); ++i) {
    if (i > 0) request.push_back(',');
    AppendString(args.params[i], &request);
  }
  request += R"(],"id":1})";
  return request;
}

std::string describeEnd(const beast::error_code& ec, const websocket::close_reason& reason) {
  // Only after a close frame from the other side does `reason` hold its code; any other end is
  // told by the error's own text.
  if (ec == websocket::error::closed) {
    return "the gateway closed the connection (close code " + std::to_string(reason.code) +
           ") without a response";
  }
  return "the connection ended without a response (" + ec.message() + ")";
}

// Both parameters are references used across suspensions, so the caller must keep the objects
// alive while the io_context runs. Every step that fails stores its reason with `done` set and
// returns.
asio::awaitable<void> call(const Args& args, Outcome& outcome) {
  const auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  auto [resolveError, endpoints] =
      co_await resolver.async_resolve(args.url.host, args.url.port, kNoThrow);
  if (resolveError) {
    outcome = {true, false, "cannot resolve " + args.url.host + ": " + resolveError.message()};
    co_return;
  }
  websocket::stream<beast::tcp_stream> ws(executor);
  auto [connectError, endpoint] =
      co_await beast::get_lowest_layer(ws).async_connect(endpoints, kNoThrow);
  if (connectError) {
    outcome = {true, false,
               "cannot connect to " + args.url.hostHeader + ": " + connectError.message()};
    co_return;
  }
  // The decorator acts on the upgrade request, so it has to be set before the handshake.
  ws.set_option(websocket::stream_base::decorator([](websocket::request_type& request) {
    request.set(beast::http::field::user_agent, "morvalen-call");
  }));
  // A message above 256 MiB makes the read fail instead of growing the buffer further.
  ws.read_message_max(256u << 20);
  if (auto [ec] = co_await ws.async_handshake(args.url.hostHeader, args.url.path, kNoThrow); ec) {
    outcome = {true, false, "WebSocket handshake failed: " + ec.message()};
    co_return;
  }
  // asio::buffer does not own the bytes; the string has to live until the write completes.
  const std::string request = buildRequest(args);
  if (auto [ec, n] = co_await ws.async_write(asio::buffer(request), kNoThrow); ec) {
    outcome = {true, false, "cannot send the request: " + ec.message()};
    co_return;
  }
  beast::flat_buffer buffer;
  // The first whole message that arrives is taken as the response.
  if (auto [ec, n] = co_await ws.async_read(buffer, kNoThrow); ec) {
    outcome = {true, false, describeEnd(ec, ws.reason())};
    co_return;
  }
  // Stored before the close, so that a time-out during the close still leaves a response to print.
  outcome = {true, true, beast::buffers_to_string(buffer.data())};
  // A polite close, briefly: its outcome does not change the answer already received.
  ws.set_option(websocket::stream_base::timeout{std::chrono::seconds(1),
                                                websocket::stream_base::none(), false});
  co_await ws.async_close(websocket::close_code::normal, kNoThrow);
}

int printResponse(const std::string& response) {
  std::fwrite(response.data(), 1, response.size(), stdout);
  std::fputc('\n', stdout);
  // The output may still sit in stdio's buffer; flushing here brings a failed write to light while
  // the exit status can still show it.
  if (std::fflush(stdout) != 0) {
    printError("cannot write the response to standard output");
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Help asked for alone goes to standard output with status 0; the same text after a usage error
  // goes to standard error with status 2.
  if (argc == 2 && (std::string_view(argv[1]) == "-h" || std::string_view(argv[1]) == "--help")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  Args args;
  if (auto usageError = parseArgs(argc, argv, &args)) {
    printError(*usageError);
    std::fputs(kUsage, stderr);
    return 2;
  }
  asio::io_context ioc;
  Outcome outcome;
  // An exception that escapes the call is its outcome: the tool reports it and fails.
  asio::co_spawn(ioc, call(args, outcome), [&outcome](std::exception_ptr exception) {
    // A null pointer means that the coroutine returned normally and has filled `outcome` itself.
    if (!exception) return;
    outcome.done = true;
    outcome.responded = false;
    outcome.message = morvalen::Describe(exception);
  });
  // Returns early once the call has finished and no work is left. Fractions count: 0.5 becomes
  // 500000000 ns.
  ioc.run_for(std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double>(args.timeoutSeconds)));
  // Tested before `done` and whatever the clock says: a response that came in time is printed even
  // if the close was cut off.
  if (outcome.responded) return printResponse(outcome.message);
  if (!outcome.done) {
    printError("no response within " + std::to_string(args.timeoutSeconds) + " s");
  } else {
    printError(outcome.message);
  }
  return 1;
}

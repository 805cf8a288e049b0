/*
 * Decides whether an HTTP request may become a WebSocket connection, then makes the switch. Checks
 * return a HandshakeRefusal or nothing, and RefuseHandshake turns the first refusal into a 503
 * while the exchange still belongs to the HTTP server. AcceptHandshake repeats none of these
 * checks, so it must run only after RefuseHandshake has succeeded. It takes the socket out of the
 * exchange, and from then on a failure can only close that socket, not send an HTTP answer.
 */
#include "server/upgrade.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "commons/ascii.h"
#include "websocket/accept.h"

namespace morvalen::server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;

// True when any line of the header holds `token` in its comma-separated list.
bool headerHasToken(const http::Request& request, std::string_view name, std::string_view token) {
  for (const auto& field : request.base()) {
    if (!ascii::EqualsIgnoreCase(field.name_string(), name)) continue;
    std::string_view list = field.value();
    // For "keep-alive, Upgrade" the first pass compares "keep-alive", drops it with its comma, and
    // the second trims " Upgrade" and matches "upgrade". After a trailing comma the list is empty,
    // which ends the loop.
    while (!list.empty()) {
      auto comma = list.find(',');
      if (ascii::EqualsIgnoreCase(ascii::TrimBlanks(list.substr(0, comma)), token)) return true;
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  }
  return false;
}

// Takes the first field of that name. An absent header and a blank one both give an empty view,
// which CheckHandshake relies on to refuse either with one test. The view points into the request
// and must not outlive it.
std::string_view headerValue(const http::Request& request, std::string_view name) {
  for (const auto& field : request.base()) {
    if (ascii::EqualsIgnoreCase(field.name_string(), name)) return field.value();
  }
  return {};
}

// The handshake is given the response's own headers as the extra headers of its answer.
std::optional<HandshakeRefusal> checkExtraHeaders(const http::Response& extra) {
  if (extra.base().count("Sec-Websocket-Extensions") == 0) return std::nullopt;
  return HandshakeRefusal{
      500, "websocket: application specific 'Sec-Websocket-Extensions' headers are unsupported",
      admin::HandshakeRejection::kExtensions};
}

std::string switchingProtocols(std::string_view key, const http::Response& extra) {
  std::string out =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: ";
  out += websocket::ComputeAcceptKey(key);
  out += "\r\n";
  // Headers set on the exchange's response before the upgrade reach the client here, after the
  // fixed ones. The empty line that follows ends the header block; without it the client would
  // keep waiting for more headers.
  for (const auto& field : extra.base()) {
    out.append(field.name_string()).append(": ").append(field.value()).append("\r\n");
  }
  out += "\r\n";
  return out;
}

admin::HandshakeRejection rejectionOf(admission::Refusal refusal) {
  switch (refusal) {
    case admission::Refusal::kOverloaded:
      return admin::HandshakeRejection::kOverloaded;
    case admission::Refusal::kTooManyConnections:
      return admin::HandshakeRejection::kTooManyConnections;
    case admission::Refusal::kTooManyHandshakes:
      return admin::HandshakeRejection::kTooManyHandshakes;
  }
  // Reached only by a value outside the named enumerators. With no default in the switch, a
  // compiler can still warn when a new refusal isn't mapped.
  return admin::HandshakeRejection::kOverloaded;
}

// The 503 of a refusal, after OnError has seen it.
void refuse(http::Exchange& ex, const UpgradeConfig& config, const HandshakeRefusal& refusal,
            const admin::MetricsShard& shard, const Error& reason) {
  if (shard.valid()) shard.HandshakeRejected(refusal.check);
  // OnError gets the specific status, such as 405 for a wrong method, while the client is sent 503
  // with the reason in the body.
  config.OnError(ex.response(), ex.request(), refusal.status, reason);
  http::PlainTextResponse(ex.response(), http::Status::service_unavailable,
                          "Websocket Error: " + refusal.reason + "\n");
}

}  // namespace

std::optional<HandshakeRefusal> CheckHandshake(const http::ServerRequest& r,
                                               const OnCheckOriginCallback& checkOrigin) {
  const http::Request& request = r.message;
  if (request.method() != beast::http::verb::get) {
    return HandshakeRefusal{405, "websocket: not a websocket handshake: request method is not GET",
                            admin::HandshakeRejection::kMethod};
  }
  if (!headerHasToken(request, "Connection", "upgrade")) {
    return HandshakeRefusal{
        400,
        "websocket: not a websocket handshake: 'upgrade' token not found in 'Connection' header",
        admin::HandshakeRejection::kConnection};
  }
  if (!headerHasToken(request, "Upgrade", "websocket")) {
    return HandshakeRefusal{
        400,
        "websocket: not a websocket handshake: 'websocket' token not found in 'Upgrade' header",
        admin::HandshakeRejection::kUpgrade};
  }
  if (!headerHasToken(request, "Sec-Websocket-Version", "13")) {
    return HandshakeRefusal{
        400, "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header",
        admin::HandshakeRejection::kVersion};
  }
  // The origin callback runs only for requests whose method and upgrade headers passed. It comes
  // before the key check, so a request with a refused origin and no key is reported as 403, not
  // 400.
  if (!checkOrigin(r)) {
    return HandshakeRefusal{403, "websocket: 'Origin' header value not allowed",
                            admin::HandshakeRejection::kOrigin};
  }
  if (headerValue(request, "Sec-Websocket-Key").empty()) {
    return HandshakeRefusal{
        400, "websocket: not a websocket handshake: `Sec-Websocket-Key' header is missing or blank",
        admin::HandshakeRejection::kKey};
  }
  return std::nullopt;
}

Error RefuseHandshake(http::Exchange& ex, const UpgradeConfig& config,
                      const admin::MetricsShard& shard, admission::ConnectionSlot* slot) {
  std::optional<HandshakeRefusal> refusal = CheckHandshake(ex.request(), config.OnCheckOrigin);
  if (!refusal) refusal = checkExtraHeaders(ex.response());
  if (refusal) {
    Error reason = Error::New(refusal->reason);
    refuse(ex, config, *refusal, shard, reason);
    return reason;
  }
  // Cheap refusals of load the gateway cannot take, before anything costly is done for it.
  if (config.Admission != nullptr) {
    // Held locally first, so the caller's `slot` is left untouched when admission refuses.
    admission::ConnectionSlot admitted;
    if (auto shed = config.Admission->Upgrade(admitted)) {
      const HandshakeRefusal overload{503, std::string(admission::RefusalReason(shed->refusal)),
                                      rejectionOf(shed->refusal)};
      Error reason = Error::New(overload.reason);
      refuse(ex, config, overload, shard, reason);
      // Added after refuse has filled in the 503; refusals by the handshake checks don't get this
      // header here.
      ex.response().set(beast::http::field::retry_after, std::to_string(shed->retryAfterSeconds));
      return reason;
    }
    if (slot != nullptr) *slot = std::move(admitted);
  }
  return {};
}

Task<Result<std::shared_ptr<websocket::Connection>>> AcceptHandshake(
    http::Exchange& ex, const UpgradeConfig& config, const admin::MetricsShard& shard) {
  const http::ServerRequest& request = ex.request();
  http::Exchange::TakenOver taken = ex.TakeOver();
  boost::system::error_code ignored;
  // Bytes read beyond the request mean the client didn't wait for the 101.
  if (!taken.leftover.empty()) {
    if (shard.valid()) shard.HandshakeRejected(admin::HandshakeRejection::kEarlyData);
    taken.socket.close(ignored);
    co_return Error::New("websocket: client sent data before handshake is complete");
  }
  // The buffer passed to async_write doesn't own its bytes, so this string must live in the
  // coroutine until the write has ended.
  const std::string answer =
      switchingProtocols(headerValue(request.message, "Sec-Websocket-Key"), ex.response());
  // as_tuple delivers a failed write as `ec` instead of an exception, so the socket is closed and
  // the caller gets an Error.
  auto [ec, n] = co_await asio::async_write(taken.socket, asio::buffer(answer),
                                            asio::as_tuple(asio::use_awaitable));
  if (ec) {
    taken.socket.close(ignored);
    co_return Error::New("websocket: writing the handshake answer: " + ec.message());
  }
  co_return websocket::NewConnection(std::move(taken.socket), config.ReadBufferSize,
                                     config.WriteBufferSize);
}

Task<Result<std::shared_ptr<websocket::Connection>>> Upgrade(http::Exchange& ex,
                                                             const UpgradeConfig& config,
                                                             const admin::MetricsShard& shard,
                                                             admission::ConnectionSlot* slot) {
  // `slot` is filled before the 101 is written, so if AcceptHandshake then fails, it still holds
  // the admitted place until the caller lets it go.
  if (Error refused = RefuseHandshake(ex, config, shard, slot); !refused.ok()) co_return refused;
  co_return co_await AcceptHandshake(ex, config, shard);
}

}  // namespace morvalen::server

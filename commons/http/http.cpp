/*
 * Resolves request targets to registered handlers, hands a connection over to a handler that takes
 * it, and fills plain-text answers. Find normalises the target through RequestPath, while Handle
 * stores its path as given, so paths must be registered in decoded form.
 */
#include "commons/http/http.h"

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/field.hpp>

#include "commons/ascii.h"

namespace morvalen::http {
namespace {

std::string percentDecode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    // An escape needs two more bytes: %41 becomes A (4 * 16 + 1 = 65), while a cut-off %4 stays as
    // written.
    if (in[i] == '%' && i + 2 < in.size()) {
      int hi = ascii::HexValue(in[i + 1]);
      int lo = ascii::HexValue(in[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(in[i]);
  }
  return out;
}

}  // namespace

Exchange::TakenOver Exchange::TakeOver() {
  taken_over_ = true;
  // Copied before the clear, as data() only refers to the buffer's memory.
  std::string leftover = boost::beast::buffers_to_string(buffer_.data());
  buffer_.clear();
  buffer_.shrink_to_fit();
  return TakenOver{std::move(socket_), std::move(leftover)};
}

void HandlerTable::Handle(std::string path, Handler handler) {
  handlers_[std::move(path)] = std::move(handler);
}

const Handler* HandlerTable::Find(std::string_view target) const {
  auto it = handlers_.find(RequestPath(target));
  return it == handlers_.end() ? nullptr : &it->second;
}

std::string RequestPath(std::string_view target) {
  // absolute-form: scheme://authority/path?query
  if (auto scheme = target.find("://"); scheme != std::string_view::npos && target[0] != '/') {
    // With "://" at index 4 the search starts at 7, past the scheme's own slashes.
    auto path = target.find('/', scheme + 3);
    target = path == std::string_view::npos ? std::string_view("/") : target.substr(path);
  }
  if (auto query = target.find_first_of("?#"); query != std::string_view::npos) {
    target = target.substr(0, query);
  }
  // Decoding comes last so that an escaped ? stays in the path: /a%3Fb?c gives /a?b.
  return percentDecode(target);
}

bool IsLocalPeer(const boost::asio::ip::address& address) {
  if (address.is_v4()) return address.to_v4() == boost::asio::ip::address_v4::loopback();
  const auto v6 = address.to_v6();
  // An IPv4 client on a dual-stack socket arrives in mapped form, which would never equal the IPv6
  // loopback.
  if (v6.is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6) ==
           boost::asio::ip::address_v4::loopback();
  }
  return v6 == boost::asio::ip::address_v6::loopback();
}

void PlainTextResponse(Response& response, Status status, std::string_view body) {
  response.result(status);
  response.set(boost::beast::http::field::content_type, "text/plain; charset=utf-8");
  // Keeps browsers from guessing that the text is HTML.
  response.set("X-Content-Type-Options", "nosniff");
  response.body().assign(body.data(), body.size());
}

}  // namespace morvalen::http

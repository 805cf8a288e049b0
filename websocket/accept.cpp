#include "websocket/accept.h"

#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/core/detail/sha1.hpp>

namespace morvalen::server::websocket {

namespace beast = boost::beast;

std::string Sha1(std::string_view data) {
  beast::detail::sha1_context ctx;
  beast::detail::init(ctx);
  beast::detail::update(ctx, data.data(), data.size());
  unsigned char digest[beast::detail::sha1_context::digest_size];
  beast::detail::finish(ctx, digest);
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

std::string Base64Encode(std::string_view data) {
  std::string out(beast::detail::base64::encoded_size(data.size()), '\0');
  out.resize(beast::detail::base64::encode(out.data(), data.data(), data.size()));
  return out;
}

std::string ComputeAcceptKey(std::string_view key) {
  static constexpr std::string_view kGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::string joined;
  joined.reserve(key.size() + kGUID.size());
  joined.append(key).append(kGUID);
  return Base64Encode(Sha1(joined));
}

}  // namespace morvalen::server::websocket

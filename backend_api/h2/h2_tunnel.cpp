/*
 * Writes a CONNECT request to the proxy, reads up to the blank line that ends its header block,
 * and judges the status line. The write's handler starts the read and the read's handler reports
 * the outcome, so each path ends in one call of done. Request and answer live in one shared
 * Exchange that the handlers hold, which keeps the buffers in place while the operations run.
 */
#include "backend_api/h2/h2_tunnel.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <memory>

#include "backend_api/h2/h2_status.h"

namespace morvalen::server_grpc {
namespace {

namespace asio = boost::asio;

// Proxies answer CONNECT with a header block only; whatever follows it in the same read is the
// backend's and is handed on.
constexpr size_t kMaxAnswerBytes = 16 * 1024;

bool agreed(const std::string& answer) {
  // "HTTP/1.1 200 Connection established"
  size_t space = answer.find(' ');
  // Only status 200 passes: in "HTTP/1.1 407 ..." the space is at 8 and the three characters from
  // 9 are 407, so it is refused.
  return answer.compare(0, 7, "HTTP/1.") == 0 && space != std::string::npos &&
         answer.compare(space + 1, 3, "200") == 0;
}

struct Exchange {
  std::string request;
  std::string answer;
};

}  // namespace

void OpenTunnel(H2Socket& socket, const H2Strand& strand, const std::string& authority,
                const std::string& userinfo, std::function<void(bool ok, std::string early)> done) {
  auto x = std::make_shared<Exchange>();
  x->request = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
  if (!userinfo.empty()) {
    x->request += "Proxy-Authorization: Basic " + Base64Encode(userinfo) + "\r\n";
  }
  x->request += "\r\n";
  asio::async_write(socket, asio::buffer(x->request),
                    asio::bind_executor(strand, [&socket, strand, x, done = std::move(done)](
                                                    boost::system::error_code ec, size_t) mutable {
                      if (ec) return done(false, {});
                      // The read fails once 16 KiB have come without a blank line, which bounds
                      // the memory an answer can take.
                      asio::async_read_until(
                          socket, asio::dynamic_buffer(x->answer, kMaxAnswerBytes), "\r\n\r\n",
                          asio::bind_executor(strand, [x, done = std::move(done)](
                                                          boost::system::error_code ec, size_t n) {
                            if (ec || !agreed(x->answer)) return done(false, {});
                            // n counts the bytes through the blank line, and the read may have
                            // taken more: with n = 39 and 50 bytes in answer, the last 11 are
                            // passed on.
                            done(true, x->answer.substr(n));
                          }));
                    }));
}

}  // namespace morvalen::server_grpc

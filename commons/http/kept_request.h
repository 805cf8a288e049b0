// A request kept for as long as the connection it upgraded is open, in one block: its header as
// text and its body, beside the peers. A parsed request holds a block for each header field, some
// hundreds of bytes that every idle WebSocket connection would hold for nothing; Expand parses the
// text again for the rare caller that looks.
//
//   KeptRequest kept(*request);
//   RequestPtr again = kept.Expand();  // the same method, target, version, fields, body, peers
//
// Thread-safety: immutable once made; Expand may run on any thread.
#pragma once

#include <cstddef>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "commons/http/http.h"

namespace morvalen::http {

class KeptRequest {
 public:
  explicit KeptRequest(const ServerRequest& request);

  // A new request equal to the one kept.
  RequestPtr Expand() const;

 private:
  std::string text_;  // the header as it is written, then the body
  size_t header_size_ = 0;
  boost::asio::ip::tcp::endpoint remote_;
  boost::asio::ip::tcp::endpoint local_;
};

}  // namespace morvalen::http

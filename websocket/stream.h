// stream: what the reader and the writer of one connection share (websocket/reader.h,
// websocket/writer.h): the socket, whether it has been closed, the one way to close it, and the
// connection itself, which an operation holds while it runs. The connection implements it; the
// module's users never see it.
//
// Thread-safety: none; the connection's executor only.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "commons/error.h"
#include "commons/fault.h"

namespace morvalen::websocket {

class Stream {
 public:
  virtual boost::asio::ip::tcp::socket& socket() = 0;
  virtual bool closed() const = 0;
  // Closes the socket at once, without a close frame, which fails the reader's and the writer's
  // operations and every wait for the turn to write.
  virtual void CloseSocket() = 0;
  // The connection, for an operation to hold until it ends.
  virtual std::shared_ptr<void> Hold() = 0;

 protected:
  ~Stream() = default;
};

// What reads and writes fail with once the socket has been closed here.
inline Error ClosedError() { return Error::New("websocket: connection closed"); }

// Why a read or a write (`operation`) of the socket failed with `ec`, where neither its deadline
// nor a close here is the reason.
inline Error SocketFailure(std::string_view operation, const boost::system::error_code& ec) {
  const std::string prefix = "websocket: " + std::string(operation);
  if (Classify(ec) == Fault::kCancelled) return Error::New(prefix + " cancelled");
  return Error::New(prefix + ": " + ec.message());
}

}  // namespace morvalen::websocket

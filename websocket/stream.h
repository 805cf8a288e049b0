// stream: what the reader and the writer of one connection share (websocket/reader.h,
// websocket/writer.h): the socket, whether it has been closed, the one way to close it, and the
// connection itself, which an operation holds while it runs. The connection implements it; the
// module's users never see it.
//
// Thread-safety: none; the connection's executor only.
#pragma once

#include <memory>

#include <boost/asio/ip/tcp.hpp>

#include "commons/error.h"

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

}  // namespace morvalen::websocket

// One HTTP connection: reads requests one after the other (keep-alive and pipelining), dispatches
// them through the handler table and writes the answers, until the peer leaves, a handler takes
// the connection over, or a request cannot be parsed. In `connections` (when given) a drain finds
// it: waiting with no byte of a request come, it is closed; otherwise it answers that request,
// saying "Connection: close", and closes.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include "commons/async.h"
#include "commons/http/http.h"
#include "commons/http/open_connections.h"

namespace morvalen::http {

// `io_thread` is the index of the listener's I/O thread that runs the connection.
Task<void> ServeConnection(boost::asio::ip::tcp::socket socket, const HandlerTable& table,
                           unsigned io_thread = 0, OpenConnections* connections = nullptr);

}  // namespace morvalen::http

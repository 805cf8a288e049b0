// One HTTP connection: reads requests one after the other (keep-alive and pipelining), dispatches
// them through the handler table and writes the answers, until the peer leaves, a handler takes
// the connection over, or a request cannot be parsed.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include "commons/async.h"
#include "commons/http/http.h"

namespace morvalen::http {

// `io_thread` is the index of the listener's I/O thread that runs the connection.
Task<void> ServeConnection(boost::asio::ip::tcp::socket socket, const HandlerTable& table,
                           unsigned io_thread = 0);

}  // namespace morvalen::http

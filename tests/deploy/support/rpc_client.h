// What the tests of a deployment do as clients: open a WebSocket to /rpc, make calls on it, and
// send plain HTTP requests, each bounded by a time-out.
#pragma once

#include <string>
#include <vector>

#include "commons/error.h"
#include "websocket/tests/support/ws_test_client.h"

namespace morvalen::testing {

// Connects to 127.0.0.1:port and upgrades `path`; an error unless the answer is 101.
Result<ws_test::WsTestClient> OpenRpc(int port, const std::string& path = "/rpc");

// The request {"protocol":"p","method":method,"params":[...],"id":id} as text.
std::string RequestText(const std::string& method, const std::vector<std::string>& params, int id);
// What the example backend's answer to that request looks like on the wire.
std::string ExpectedAnswer(const std::string& method, const std::vector<std::string>& params,
                           int id);

// Sends one request and returns the message that answers it, or the error that ended the
// connection (Error::Timeout when nothing came).
Result<std::string> Call(ws_test::WsTestClient& client, const std::string& method,
                         const std::vector<std::string>& params, int id);

// A GET of `path` on 127.0.0.1:port with "Connection: close".
Result<ws_test::HttpResponse> HttpGet(int port, const std::string& path);

}  // namespace morvalen::testing

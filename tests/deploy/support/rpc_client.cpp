/*
 * Builds the client side of a JSON call over WebSocket as a few free functions. A connection from
 * OpenRpc is handed to Call, which sends the text made by RequestText and returns the payload to
 * be compared with ExpectedAnswer. HttpGet stands apart and uses a connection of its own. Failures
 * come back as the Error of the step that failed, and the later steps are not run.
 */
#include "tests/deploy/support/rpc_client.h"

namespace morvalen::testing {
namespace {

// Params of these tests are plain words: no escaping needed.
std::string joined(const std::vector<std::string>& items, const char* quote, const char* sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += quote + items[i] + quote;
  }
  return out;
}

}  // namespace

Result<ws_test::WsTestClient> OpenRpc(int port, const std::string& path) {
  ws_test::WsTestClient client;
  if (Error e = client.Connect("127.0.0.1", static_cast<uint16_t>(port)); !e.ok()) return e;
  Result<ws_test::HttpResponse> answer = client.Handshake(path);
  if (!answer.ok()) return answer.error();
  if (answer->status != 101) {
    return Error::New("upgrade answered " + std::to_string(answer->status) + ": " + answer->body);
  }
  return client;
}

std::string RequestText(const std::string& method, const std::vector<std::string>& params, int id) {
  // Method "a.b" with params x and y and id 3 gives
  // {"protocol":"p","method":"a.b","params":["x","y"],"id":3}.
  return R"({"protocol":"p","method":")" + method + R"(","params":[)" + joined(params, "\"", ",") +
         R"(],"id":)" + std::to_string(id) + "}";
}

std::string ExpectedAnswer(const std::string& method, const std::vector<std::string>& params,
                           int id) {
  // The raw string delimiter x is needed because the text itself contains a parenthesis followed
  // by a quote, which would end a plain raw string.
  return R"({"protocol":"p","result":")" + method + "(" + joined(params, "", ",") +
         R"x()","id":)x" + std::to_string(id) + "}";
}

Result<std::string> Call(ws_test::WsTestClient& client, const std::string& method,
                         const std::vector<std::string>& params, int id) {
  if (Error e = client.SendText(RequestText(method, params, id)); !e.ok()) return e;
  Result<ws_test::Frame> reply = client.ReadMessage();
  if (!reply.ok()) return reply.error();
  // Opcode 8 is a close frame: the peer ended the connection instead of answering.
  if (reply->opcode == 8) return Error::New("close frame " + std::to_string(reply->CloseCode()));
  return reply->payload;
}

Result<ws_test::HttpResponse> HttpGet(int port, const std::string& path) {
  ws_test::WsTestClient client;
  if (Error e = client.Connect("127.0.0.1", static_cast<uint16_t>(port)); !e.ok()) return e;
  std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (Error e = client.SendRaw(request); !e.ok()) return e;
  return client.ReadHttpResponse();
}

}  // namespace morvalen::testing

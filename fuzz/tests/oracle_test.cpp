// The fuzz checks' own reading of the rules, tested on cases whose answers are known: a wrong
// oracle would hide findings or report false ones.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/beast/http/parser.hpp>

#include "fuzz/http_model.h"
#include "fuzz/json_validator.h"
#include "fuzz/utf8.h"
#include "fuzz/websocket_model.h"

namespace morvalen::fuzz {
namespace {

struct JsonCase {
  std::string text;
  bool ok;
  size_t end;  // when ok
};

TEST(JsonValidator, FirstValueOfTheText) {
  // The end is an offset from the start of the text to just past the value: the second case counts
  // its leading space and stops after the closing bracket, at 40, before the tail. In 0123 the
  // value is the 0 alone, so the end is 1, while [01] fails because a comma or bracket must follow
  // the 0. An escaped lone surrogate is accepted. The 100000 open brackets must make the scan
  // return a failure, not exhaust the stack.
  const std::vector<JsonCase> cases = {
      {"{}", true, 2},
      {" [1, 2.5e-3, -0, \"x\", true, false, null] tail", true, 40},
      {"0123", true, 1},
      {"\"\\ud800\"", true, 8},
      {"{\"a\":{\"b\":[{}]}}", true, 16},
      {"", false, 0},
      {"[1,]", false, 0},
      {"{\"a\":1,}", false, 0},
      {"{,}", false, 0},
      {"[01]", false, 0},
      {"1.", false, 0},
      {"1e+", false, 0},
      {"-", false, 0},
      {"\"a\x01\"", false, 0},
      {"\"\\x\"", false, 0},
      {"\"\\u12g4\"", false, 0},
      {"[\"unterminated]", false, 0},
      {"{\"a\" 1}", false, 0},
      {"tru", false, 0},
      {std::string(100000, '['), false, 0},
  };
  for (const auto& c : cases) {
    const JsonScan scan = ScanJsonValue(c.text, StringBytes::kStrictUtf8);
    EXPECT_EQ(scan.ok, c.ok) << c.text.substr(0, 40);
    // For a rejected text the end is not compared, so the 0 in those cases has no meaning.
    if (c.ok) {
      EXPECT_EQ(scan.end, c.end) << c.text;
    }
  }
  // The deepest nesting counts, not the last: the first inner array reaches 3, the second only 2.
  EXPECT_EQ(ScanJsonValue("[[[]],[]]", StringBytes::kStrictUtf8).max_depth, 3u);
  // A raw 0xff byte separates the two modes. Trailing space still leaves one value; other trailing
  // text does not.
  EXPECT_FALSE(IsOneJsonValue("\"\xff\"", StringBytes::kStrictUtf8));
  EXPECT_TRUE(IsOneJsonValue("\"\xff\" ", StringBytes::kAnyHigh));
  EXPECT_FALSE(IsOneJsonValue("{} x", StringBytes::kAnyHigh));
}

TEST(Utf8, OneReplacementPerInvalidByte) {
  const std::string fffd = "\xEF\xBF\xBD";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain é €", "plain é €"},
      {"\xE2\x82", fffd + fffd},
      {"\xE2\x82x", fffd + fffd + "x"},
      {"\xED\xA0\x80", fffd + fffd + fffd},             // a surrogate
      {"\xC0\xAF", fffd + fffd},                        // overlong
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // past U+10FFFF
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(ReplaceInvalidUtf8(in), want);
    // Replacement leaves valid text unchanged and alters invalid text, so comparing input with
    // output gives the expected validity.
    EXPECT_EQ(IsValidUtf8(in), in == want);
  }
}

// Builds one frame with the key 1, 2, 3, 4: a masked "hi" with first byte 0x81 becomes 81 82 01 02
// 03 04 69 6B. The payload must stay below 126 bytes, because its size goes straight into the
// seven-bit length field and 126 and 127 announce a longer length.
std::string Frame(int first_byte, const std::string& payload, bool masked = true) {
  std::string f;
  f += static_cast<char>(first_byte);
  f += static_cast<char>((masked ? 0x80 : 0) | payload.size());
  if (masked) f += std::string("\x01\x02\x03\x04", 4);
  for (size_t i = 0; i < payload.size(); ++i) {
    f += static_cast<char>(payload[i] ^ (masked ? (i % 4) + 1 : 0));
  }
  return f;
}

TEST(WebsocketModel, MessagesAnswersAndEndings) {
  struct Case {
    std::string stream;
    int64_t limit;
    size_t messages;
    size_t answers;
    WsEnd end;
    int code;
  };
  // The first byte holds the final bit (0x80), the reserved bits (0x70) and the opcode. The second
  // case puts a ping between two fragments: it is answered and the message still completes. A
  // frame after a close is ignored. With a limit of 3, three bytes pass and four fail, even when
  // split over two frames. The last case keeps the six header bytes and one payload byte, so the
  // stream ends inside the frame and nothing is answered.
  const std::vector<Case> cases = {
      {Frame(0x81, "hi"), 0, 1, 0, WsEnd::kEof, 0},
      {Frame(0x01, "a") + Frame(0x89, "p") + Frame(0x80, "b"), 0, 1, 1, WsEnd::kEof, 0},
      {Frame(0x88, "\x03\xe8") + Frame(0x81, "late"), 0, 0, 1, WsEnd::kClose, 1000},
      {Frame(0x88, ""), 0, 0, 1, WsEnd::kClose, 1005},
      {Frame(0x88, "\x03\xed"), 0, 0, 1, WsEnd::kViolation, 0},  // 1005 may not be sent
      {Frame(0x88, "\x03\xe8\xff"), 0, 0, 1, WsEnd::kViolation, 0},
      {Frame(0x81, "x", false), 0, 0, 1, WsEnd::kViolation, 0},
      {Frame(0xc1, "x"), 0, 0, 1, WsEnd::kViolation, 0},
      {Frame(0x83, "x"), 0, 0, 1, WsEnd::kViolation, 0},
      {Frame(0x80, "x"), 0, 0, 1, WsEnd::kViolation, 0},
      {Frame(0x01, "x") + Frame(0x81, "y"), 0, 0, 1, WsEnd::kViolation, 0},
      {Frame(0x09, "x"), 0, 0, 1, WsEnd::kViolation, 0},
      {Frame(0x82, "abc"), 3, 1, 0, WsEnd::kEof, 0},
      {Frame(0x82, "abcd"), 3, 0, 1, WsEnd::kReadLimit, 0},
      {Frame(0x02, "ab") + Frame(0x80, "cd"), 3, 0, 1, WsEnd::kReadLimit, 0},
      {Frame(0x82, "abc").substr(0, 7), 0, 0, 0, WsEnd::kEof, 0},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const WsOutcome out = ModelWebsocketRead(cases[i].stream, cases[i].limit);
    EXPECT_EQ(out.messages.size(), cases[i].messages) << i;
    EXPECT_EQ(out.answers.size(), cases[i].answers) << i;
    EXPECT_EQ(out.end, cases[i].end) << i;
    if (cases[i].end == WsEnd::kClose) {
      EXPECT_EQ(out.close_code, cases[i].code) << i;
    }
  }
  // The message takes its type from the first fragment, 2, not from the continuation's opcode 0.
  const WsOutcome fragmented = ModelWebsocketRead(Frame(0x02, "ab") + Frame(0x80, "cd"), 0);
  ASSERT_EQ(fragmented.messages.size(), 1u);
  EXPECT_EQ(fragmented.messages[0], (WsMessage{2, "abcd"}));
  const WsOutcome ping = ModelWebsocketRead(Frame(0x89, "ping"), 0);
  ASSERT_EQ(ping.answers.size(), 1u);
  EXPECT_EQ(ping.answers[0], (WsFrame{10, "ping"}));
}

// The text must hold a complete header, ending in a blank line; otherwise put reports an error and
// the expectation fails.
HttpRequest Parse(const std::string& text) {
  boost::beast::http::request_parser<boost::beast::http::string_body> parser;
  boost::system::error_code ec;
  parser.put(boost::asio::buffer(text), ec);
  EXPECT_FALSE(ec) << ec.message();
  return parser.release();
}

TEST(HttpModel, PathsAndHandshakeChecksInOrder) {
  // The path drops the query, the fragment and an absolute target's scheme and host, and decodes
  // %70 to p. A missing path becomes a slash, and malformed escapes stay as they are.
  EXPECT_EQ(ModelPath("/rpc?x=1"), "/rpc");
  EXPECT_EQ(ModelPath("/r%70c"), "/rpc");
  EXPECT_EQ(ModelPath("http://host:80/rpc#f"), "/rpc");
  EXPECT_EQ(ModelPath("http://host"), "/");
  EXPECT_EQ(ModelPath("/%zz%4"), "/%zz%4");
  const std::vector<std::string> allowed = {"https://app.example", "http://*.example.org:8080"};
  // Leaves out Origin and Sec-WebSocket-Key, so that each case decides whether to add them.
  const std::string upgrade =
      "Connection: keep-alive, Upgrade\r\nUpgrade: WebSocket\r\nSec-WebSocket-Version: 13\r\n";
  // A status of 0 means the handshake passes. The order of checks shows in requests with several
  // faults: the POST has no upgrade headers yet gets 405, and a refused origin without a key gets
  // 403. The origin a.example.org:8080 gets 400 instead, which shows that the wildcard matched and
  // only the key was missing. The wildcard does not cover the bare example.org, and an explicit
  // :443 does not match an entry without a port.
  const std::vector<std::pair<std::string, int>> cases = {
      {"POST /rpc HTTP/1.1\r\n\r\n", 405},
      {"GET /rpc HTTP/1.1\r\n\r\n", 400},
      {"GET /rpc HTTP/1.1\r\n" + upgrade + "Sec-WebSocket-Key: k\r\n\r\n", 0},
      {"GET /rpc HTTP/1.1\r\n" + upgrade +
           "Origin: HTTPS://APP.example\r\nSec-WebSocket-Key: k\r\n\r\n",
       0},
      {"GET /rpc HTTP/1.1\r\n" + upgrade + "Origin: http://a.example.org:8080\r\n\r\n", 400},
      {"GET /rpc HTTP/1.1\r\n" + upgrade + "Origin: http://example.org:8080\r\n\r\n", 403},
      {"GET /rpc HTTP/1.1\r\n" + upgrade + "Origin: https://app.example:443\r\n\r\n", 403},
      {"GET /rpc HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
       "Sec-WebSocket-Version: 8, 13\r\nSec-WebSocket-Key:\r\n\r\n",
       400},
      {"GET /rpc HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
       "Sec-WebSocket-Version: 8\r\n\r\n",
       400},
  };
  for (const auto& [text, status] : cases) {
    std::string reason;
    EXPECT_EQ(ModelHandshake(Parse(text), allowed, &reason), status) << text;
  }
  // Four requests give three answers, because the HTTP/1.0 request ends the connection and the
  // last one is not reached.
  const auto answers = ModelHttp(
      "GET /x HTTP/1.1\r\n\r\nHEAD /nope HTTP/1.1\r\n\r\nGET /x HTTP/1.0\r\n\r\nGET /x "
      "HTTP/1.1\r\n\r\n",
      allowed);
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[0].status, 200);
  EXPECT_TRUE(answers[1].head);
  EXPECT_EQ(answers[1].status, 404);
  // Beast writes HTTP/1.0 as 10 and HTTP/1.1 as 11.
  EXPECT_EQ(answers[2].version, 10u);
  // A header cut off by the end of the stream gets no answer, whereas a malformed one gets a
  // single 400.
  EXPECT_EQ(ModelHttp("GET / HTTP/1.1\r\nHost", allowed).size(), 0u);
  ASSERT_EQ(ModelHttp("BAD\x01 / HTTP/1.1\r\n\r\n", allowed).size(), 1u);
  EXPECT_EQ(ModelHttp("BAD\x01 / HTTP/1.1\r\n\r\n", allowed)[0].status, 400);
}

}  // namespace
}  // namespace morvalen::fuzz

/*
 * Feeds fuzz input to the gateway's HTTP connection handler as a peer's bytes and compares what
 * comes back with the model's answers. The first input builds a fixture with the loaded
 * configuration, the RPC server and an echo handler, and later inputs reuse it. Because the log
 * capture is shared too, CheckHttp empties it before each session and checks its entries
 * afterwards. Answers are then read from the output in order, each parsed and compared before the
 * next, until an upgrade hands the rest to the frame parser.
 */
#include "fuzz/http_target.h"

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include "commons/http/session.h"
#include "commons/log/log.h"
#include "config/config.h"
#include "fuzz/http_model.h"
#include "fuzz/peer_session.h"
#include "fuzz/property.h"
#include "fuzz/utf8.h"
#include "fuzz/websocket_model.h"
#include "server/options.h"
#include "server/server.h"

namespace morvalen::fuzz {
namespace {

namespace bhttp = boost::beast::http;

constexpr size_t kMaxLogEntries = 1000;

// Must list the same origins, in the same order, as the JSON in LoadConfig, which compares the
// two. The model is given this list, the server the loaded one.
const std::vector<std::string>& AllowedOrigins() {
  static const std::vector<std::string> origins = {"https://app.example",
                                                   "http://*.example.org:8080"};
  return origins;
}

// Log entries written while an input is served.
class LogCapture {
 public:
  void Add(std::string_view entry) {
    std::lock_guard lock(mu_);
    // Entries past the cap are dropped, which bounds memory but also leaves them unchecked.
    if (entries_.size() < kMaxLogEntries) entries_.emplace_back(entry);
  }
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    // Leaves an empty list behind, so each entry is handed out once.
    return std::exchange(entries_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> entries_;
};

// When error is set, rpc is null and the table is empty, so error has to be tested before the rest
// is used.
struct Fixture {
  Error error;
  LogCapture log;
  http::HandlerTable table;
  server_grpc::BackendClient backend;
  std::shared_ptr<server::Server> rpc;
};

// The configuration as start-up loads it, from a file that is gone again once it is read; the
// backend address names a socket that does not exist, so backend calls fail at once.
Error LoadConfig() {
  const char* tmp = getenv("TMPDIR");
  std::string dir =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/morvalen-fuzz-http-XXXXXX";
  // mkdtemp replaces the trailing X characters in place, so from here on dir holds the real
  // directory name.
  if (mkdtemp(dir.data()) == nullptr) return Error::New("mkdtemp failed");
  const std::string path = dir + "/config.json";
  {
    // The inner scope closes the file, which flushes it before InitConfig reads it.
    std::ofstream file(path);
    file << R"({"server": {"Addr": "127.0.0.1:0"},
               "websocket": {"AllowedOrigins": ["https://app.example", "http://*.example.org:8080"]},
               "gRpc": {"Addr": "unix:)"
         << dir << R"(/no-backend.sock"}})";
  }
  Error err = config::InitConfig(path);
  // Removal comes before the error check, so a failed load leaves nothing behind either. The file
  // has to go first, since rmdir only removes an empty directory.
  unlink(path.c_str());
  rmdir(dir.c_str());
  if (!err.ok()) return err;
  if (config::GetConfig()->Websocket.AllowedOrigins != AllowedOrigins()) {
    return Error::New("the fuzz configuration did not load its origins");
  }
  return {};
}

// Wired as start-up wires the server, beside a handler that echoes what it was sent.
Fixture* MakeFixture() {
  auto* f = new Fixture;
  // The sink is set before the configuration loads, so entries written during set-up are captured
  // as well. It keeps a pointer to the fixture, which is therefore never freed.
  log::SetSinkForTesting([f](std::string_view entry) { f->log.Add(entry); });
  f->error = LoadConfig();
  if (!f->error.ok()) return f;
  const config::Config& cfg = *config::GetConfig();
  auto options = std::make_shared<server::Options>(server::NewOptions(cfg.Websocket));
  f->rpc = server::New(std::move(options), f->backend, cfg.GRpc.Addr);
  f->rpc->OnConnection([](const std::shared_ptr<server::Client>& client) {
    log::Println("Client have been connected");
    client->OnDisconnect([](const std::shared_ptr<server::Client>&) {
      log::Println("Client have been disconnected");
    });
  });
  // These two paths are the ones ModelHttp knows; a handler added here needs a matching branch
  // there, or its answers will be compared with a 404.
  f->table.Handle("/rpc", f->rpc->HTTPHandler());
  f->table.Handle("/x", [](http::Exchange& ex) -> Task<void> {
    ex.response().body() = EchoBody(ex.request().message);
    co_return;
  });
  return f;
}

Fixture& TheFixture() {
  static Fixture* fixture = MakeFixture();  // lives as long as the process, like the server
  return *fixture;
}

Error CheckLogEntry(const std::string& entry) {
  if (entry.empty() || entry.back() != '\n' || !IsValidUtf8(entry)) {
    return Broken("log entry is not one line of text", Shown(entry));
  }
  // The loop stops short of the final newline, so a newline found inside it is a fault: "a\nb\n"
  // fails at index 1. Tabs are refused as well.
  for (size_t i = 0; i + 1 < entry.size(); ++i) {
    const auto c = static_cast<unsigned char>(entry[i]);
    if (c < 0x20 || c == 0x7f) return Broken("log entry holds a control byte", Shown(entry));
  }
  return {};
}

using Answer = bhttp::response<bhttp::string_body>;

// Parses one answer at `*pos`.
Error ReadAnswer(std::string_view output, size_t* pos, bool head, Answer* answer) {
  bhttp::response_parser<bhttp::string_body> parser;
  parser.eager(true);
  // An answer to HEAD may announce a length without sending a body. Unless told to skip it, the
  // parser would take the next answer's bytes for that body.
  parser.skip(head);
  boost::system::error_code ec;
  while (!parser.is_done() && !ec) {
    const size_t used =
        *pos < output.size()
            ? parser.put(boost::asio::buffer(output.data() + *pos, output.size() - *pos), ec)
            : 0;
    *pos += used;
    if (ec == bhttp::error::need_more) ec = {};
    // With no bytes left to use, the end of the stream is signalled. It completes a body that runs
    // until the connection closes and makes a truncated answer an error.
    if (!ec && used == 0) {
      parser.put_eof(ec);
      if (!ec && !parser.is_done()) ec = bhttp::error::partial_message;
    }
  }
  if (ec) return Broken("answer does not parse", ec.message() + ": " + Shown(output));
  *answer = parser.release();
  return {};
}

Error CheckUpgrade(const ExpectedAnswer& want, const Answer& got, std::string_view rest) {
  if (got["Upgrade"] != "websocket" || got["Connection"] != "Upgrade" ||
      got["Sec-WebSocket-Accept"] != want.accept) {
    return Broken("101 answer headers differ", Shown(std::string(got["Sec-WebSocket-Accept"])));
  }
  // Whatever follows the 101 header must parse as server frames; their content is not compared
  // here.
  std::vector<WsFrame> frames;
  if (!ParseServerFrames(rest, &frames)) return Broken("malformed frames after the upgrade");
  return {};
}

Error CheckAnswer(const ExpectedAnswer& want, const Answer& got) {
  const std::string status = std::to_string(got.result_int());
  // Either status is accepted for an unreadable header, whichever the model predicted: an expected
  // 400 also passes as 431.
  if (want.header_fault && (got.result_int() == 400 || got.result_int() == 431)) return {};
  if (got.result_int() != static_cast<unsigned>(want.status)) {
    return Broken("status " + status + ", expected " + std::to_string(want.status));
  }
  if (want.check_body) {
    // The version is compared only along with the body, because the model's parse-error answers
    // carry just a default version.
    if (got.version() != want.version) return Broken("answer version differs");
    if (!want.head && got.body() != want.body) {
      return Broken("body of " + status + " differs", Shown(got.body()));
    }
  }
  // The model predicts 503 only for a refused upgrade, so these headers are required of no other
  // answer.
  if (want.status == 503 && (got[bhttp::field::content_type] != "text/plain; charset=utf-8" ||
                             got["X-Content-Type-Options"] != "nosniff")) {
    return Broken("refused upgrade lacks its headers");
  }
  return {};
}

Error CheckAnswers(const std::vector<ExpectedAnswer>& want, std::string_view output) {
  size_t pos = 0;
  for (size_t i = 0; i < want.size(); ++i) {
    // A peer that sent data before its upgrade was answered is dropped without an answer.
    if (want[i].status == 101 && want[i].early_data && pos == output.size()) return {};
    // No output is left where this answer should be, which is allowed for a faulty header; the
    // model has no answers after it.
    if (want[i].header_fault && pos == output.size()) return {};
    if (pos == output.size()) {
      // The report quotes at most the last 300 bytes of output, enough to show where the answers
      // stopped.
      return Broken(
          "missing answer " + std::to_string(i) + " (" + std::to_string(want[i].status) + ")",
          "after " + Shown(output.substr(output.size() - std::min<size_t>(output.size(), 300))));
    }
    Answer got;
    if (Error err = ReadAnswer(output, &pos, want[i].head, &got); !err.ok()) return err;
    if (Error err = CheckAnswer(want[i], got); !err.ok()) {
      return Broken("answer " + std::to_string(i), err.Text());
    }
    // The model's list ends at an upgrade, and all remaining output belongs to the frames, so the
    // check for surplus bytes below does not apply.
    if (want[i].status == 101) return CheckUpgrade(want[i], got, output.substr(pos));
  }
  if (pos != output.size()) {
    return Broken("bytes after the last answer", Shown(output.substr(pos)));
  }
  return {};
}

}  // namespace

Error CheckHttp(std::string_view input) {
  Fixture& fixture = TheFixture();
  if (!fixture.error.ok()) return fixture.error;
  static boost::asio::io_context ioc;
  // Discards entries from building the fixture, or from an earlier input that returned before its
  // log was taken, so that they are not blamed on this one.
  fixture.log.Take();
  PeerSession session = RunPeerSession(
      ioc, input,
      [&](boost::asio::ip::tcp::socket socket) {
        return http::ServeConnection(std::move(socket), fixture.table);
      },
      PeerSessionOptions{});
  if (!session.error.ok()) return session.error;
  for (const auto& entry : fixture.log.Take()) {
    if (Error err = CheckLogEntry(entry); !err.ok()) return err;
  }
  // The model reads the same input only after the session and its log have passed, so a session
  // error or a bad log entry is reported ahead of a wrong answer.
  return CheckAnswers(ModelHttp(input, AllowedOrigins()), session.output);
}

}  // namespace morvalen::fuzz

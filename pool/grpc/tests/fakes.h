// Test doubles for the pool: connections that count their closes, creators that record what they
// made, and a capture of the process logger's entries.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commons/log/log.h"
#include "pool/grpc/service.h"

namespace morvalen::pool::grpc::testing {

// Records the order in which connections are closed, by their sequence numbers.
class CloseJournal {
 public:
  void Record(int seq) {
    std::lock_guard lock(mtx_);
    order_.push_back(seq);
  }
  std::vector<int> Order() {
    std::lock_guard lock(mtx_);
    return order_;
  }

 private:
  std::mutex mtx_;
  std::vector<int> order_;
};

class FakeConn {
 public:
  FakeConn(int seq, bool failClose, CloseJournal* journal)
      : seq_(seq), failClose_(failClose), journal_(journal) {}

  Error Close() {
    closes_.fetch_add(1);
    if (journal_ != nullptr) journal_->Record(seq_);
    if (failClose_) return Error::New("fake close failed #" + std::to_string(seq_));
    return Error();
  }

  int Seq() const { return seq_; }
  int Closes() const { return closes_.load(); }

 private:
  const int seq_;
  const bool failClose_;
  CloseJournal* journal_;
  std::atomic<int> closes_{0};
};

// The client value the fake client creator makes: it remembers its connection, as a real stub
// would.
struct FakeClient {
  std::shared_ptr<FakeConn> conn;
  std::atomic<bool> held{false};  // set by a test while some thread holds the client
};

using ClientValue = std::shared_ptr<FakeClient>;
using FakePool = Pool<FakeClient>;
using FakeGrpcPool = grpcPool<FakeClient, FakeConn>;

inline std::shared_ptr<FakeClient> MakeFakeClient(std::shared_ptr<FakeConn> conn) {
  auto client = std::make_shared<FakeClient>();
  client->conn = std::move(conn);
  return client;
}

inline FakeClient& ClientOf(const ClientValue& value) { return *value; }
inline FakeConn& ConnOf(const ClientValue& value) { return *value->conn; }

// The pool's New for the fakes (absent creators leave nothing to deduce the types from).
inline std::pair<std::shared_ptr<FakePool>, Error> NewPool(
    int64_t initCap, int64_t maxCap, ClientCreator<FakeClient, FakeConn> creator,
    ConnectionCreator<FakeConn> connectionCreator) {
  return New<FakeClient, FakeConn>(initCap, maxCap, std::move(creator),
                                   std::move(connectionCreator));
}

// Hands out numbered fake connections and wraps them in FakeClients, keeping every one it made.
// Failures can be switched on per call number (1-based) or for good.
class FakeBackend {
 public:
  bool failClose = false;
  int failConnectionAt = 0;  // the nth connection fails to open; 0: never
  int failClientAt = 0;      // the nth client fails to be made; 0: never
  bool sameClientEachTime = false;

  ConnectionCreator<FakeConn> Connections() {
    return [this]() -> Result<std::shared_ptr<FakeConn>> {
      std::lock_guard lock(mtx_);
      int seq = ++opened_;
      if (seq == failConnectionAt)
        return Error::New("fake connection refused #" + std::to_string(seq));
      auto conn = std::make_shared<FakeConn>(seq, failClose, &journal_);
      conns_.push_back(conn);
      return conn;
    };
  }

  ClientCreator<FakeClient, FakeConn> Clients() {
    return [this](std::shared_ptr<FakeConn> conn) -> Result<ClientValue> {
      std::lock_guard lock(mtx_);
      int seq = ++made_;
      if (seq == failClientAt) return Error::New("fake client refused #" + std::to_string(seq));
      if (sameClientEachTime) {
        if (!shared_) shared_ = MakeFakeClient(conn);
        return shared_;
      }
      auto client = MakeFakeClient(std::move(conn));
      clients_.push_back(client);
      return client;
    };
  }

  // Every connection opened so far, in order.
  std::vector<std::shared_ptr<FakeConn>> Conns() {
    std::lock_guard lock(mtx_);
    return conns_;
  }
  std::vector<std::shared_ptr<FakeClient>> MadeClients() {
    std::lock_guard lock(mtx_);
    return clients_;
  }
  int Opened() {
    std::lock_guard lock(mtx_);
    return opened_;
  }
  int TotalCloses() {
    int total = 0;
    for (const auto& conn : Conns()) total += conn->Closes();
    return total;
  }
  CloseJournal& Journal() { return journal_; }

 private:
  std::mutex mtx_;
  int opened_ = 0;
  int made_ = 0;
  std::vector<std::shared_ptr<FakeConn>> conns_;
  std::vector<std::shared_ptr<FakeClient>> clients_;
  std::shared_ptr<FakeClient> shared_;
  CloseJournal journal_;
};

// Captures the logger's entries while alive; Lines() gives their texts without the date-and-time
// prefix and the line break.
class LogCapture {
 public:
  LogCapture() {
    log::SetSinkForTesting([this](std::string_view entry) {
      std::lock_guard lock(mtx_);
      entries_.emplace_back(entry);
    });
  }
  ~LogCapture() { log::SetSinkForTesting(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Entries() {
    std::lock_guard lock(mtx_);
    return entries_;
  }

  // "YYYY/MM/DD HH:MM:SS " is 20 characters; a line entry ends in exactly one line break.
  std::vector<std::string> Lines() {
    std::vector<std::string> lines;
    for (const std::string& entry : Entries()) {
      if (!wellFormed(entry)) {
        lines.push_back("<malformed entry: " + entry + ">");
        continue;
      }
      lines.push_back(entry.substr(20, entry.size() - 21));
    }
    return lines;
  }

  size_t Count(std::string_view line) {
    size_t n = 0;
    for (const std::string& l : Lines()) n += (l == line);
    return n;
  }

 private:
  static bool wellFormed(const std::string& e) {
    if (e.size() < 21 || e.back() != '\n' || e[e.size() - 2] == '\n') return false;
    for (size_t i = 0; i < 20; ++i) {
      char want = (i == 4 || i == 7)     ? '/'
                  : (i == 13 || i == 16) ? ':'
                  : (i == 10 || i == 19) ? ' '
                                         : '0';
      if (want == '0' ? (e[i] < '0' || e[i] > '9') : e[i] != want) return false;
    }
    return true;
  }

  std::mutex mtx_;
  std::vector<std::string> entries_;
};

inline constexpr std::string_view kCreated = "Client of GRPC is created";

}  // namespace morvalen::pool::grpc::testing

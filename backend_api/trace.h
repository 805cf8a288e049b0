// Call traces and connection event logs of the backend RPC client, and the two diagnostic pages
// that show them. Every Exec records its method path, start, duration, outcome (status code and
// text) and events; every backend connection handle records its creation, the state changes of
// the shared transport under it, and its end; every transport records its state changes. Nothing
// here ever holds a request's params or a reply's result.
//
// Memory stays bounded whatever the uptime: recently finished calls and connections are kept in
// fixed windows, status texts are cut short, and only active entries (calls in flight, handles
// alive) are held beyond that. Recording takes a short lock on a shard chosen by the recording
// thread, so I/O threads do not contend with each other.
//
//   TraceRecorder recorder;  // one per BackendClient
//   CallTrace trace;
//   trace.Begin(recorder, conn_id, transport_index, request_bytes);
//   ...
//   trace.End(code, text, reply_bytes);
//   std::string page = RenderRequestsPage(recorder);
//
// Thread-safety: a TraceRecorder and the page functions may be used from any thread. A CallTrace
// or ConnLog is used by one thread at a time; a TransportLog may be recorded to and read from any
// thread. A recorder must outlive the traces and logs recorded to it.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace morvalen::server_grpc {

using WallTime = std::chrono::system_clock::time_point;

inline constexpr const char* kExecMethodPath = "/MorvalenApiServer/exec";

// The states of a backend transport, in grpc core's numbering.
enum class TransportState : int8_t {
  kIdle = 0,
  kConnecting = 1,
  kReady = 2,
  kTransientFailure = 3,
  kShutdown = 4
};
const char* TransportStateName(TransportState state);
inline constexpr size_t kTransportStates = 5;

// Limits of what is kept.
inline constexpr size_t kTraceShards = 8;
// Each shard keeps this many, so that the newest ones overall are kept however the recording is
// spread over the shards.
inline constexpr size_t kRecentCallsPerOutcome = 500;  // outcomes: succeeded, failed
inline constexpr size_t kClosedConnLogs = 256;
inline constexpr size_t kTransportLogEntries = 64;
inline constexpr size_t kMaxTraceTextBytes = 512;
inline constexpr size_t kMaxListedActive = 1000;  // per list on a page

// The state changes of one transport, the newest kTransportLogEntries of them.
class TransportLog {
 public:
  struct Entry {
    WallTime at;
    TransportState state;
  };

  TransportLog(std::string target, int index);
  void Record(TransportState state);
  std::vector<Entry> Snapshot() const;
  const std::string& target() const { return target_; }
  int index() const { return index_; }

 private:
  const std::string target_;
  const int index_;
  mutable std::mutex mtx_;
  std::vector<Entry> entries_;  // ring of kTransportLogEntries
  size_t next_ = 0;
};

// What a call went through, without any of its data.
enum class CallEventKind : uint8_t { kStarted, kNotSent, kReceived, kEnded };
struct CallEvent {
  int64_t at_ns = 0;  // since the call's start
  CallEventKind kind = CallEventKind::kEnded;
  int64_t bytes = 0;  // message size where one was sent or received
};
inline constexpr size_t kMaxCallEvents = 3;

struct CallRecord {
  uint64_t id = 0;
  uint64_t conn_id = 0;
  int transport_index = -1;
  WallTime start;
  int64_t duration_ns = 0;  // meaningful once finished
  int32_t code = 0;
  std::string text;  // the error's text, cut to kMaxTraceTextBytes; empty on success
  std::array<CallEvent, kMaxCallEvents> events;
  uint8_t event_count = 0;
};

// The trace of one Exec. Begin and End are each called once, in that order; a trace that was
// begun and is destroyed unended is recorded as abandoned.
class TraceRecorder;

class CallTrace {
 public:
  CallTrace() = default;
  CallTrace(const CallTrace&) = delete;
  CallTrace& operator=(const CallTrace&) = delete;
  ~CallTrace();

  // `request_bytes` below 0: the call was refused before anything was sent.
  void Begin(TraceRecorder& recorder, uint64_t conn_id, int transport_index, int64_t request_bytes);
  // `reply_bytes` below 0: no reply arrived. Returns the time the call ended.
  std::chrono::steady_clock::time_point End(int32_t code, std::string_view text,
                                            int64_t reply_bytes);

 private:
  friend struct TraceShard;
  CallRecord rec_;
  std::chrono::steady_clock::time_point began_;
  struct TraceShard* shard_ = nullptr;
  CallTrace* prev_ = nullptr;
  CallTrace* next_ = nullptr;
};

struct ConnRecord {
  uint64_t id = 0;
  std::string target;
  int transport_index = -1;
  TransportState state_at_creation = TransportState::kIdle;
  WallTime created;
  bool ended = false;
  WallTime ended_at;
  bool closed = false;  // ended by Close rather than by being dropped
  std::shared_ptr<const TransportLog> transport;
};

// The event log of one backend connection handle, alive from its creation to its end.
class ConnLog {
 public:
  ConnLog(TraceRecorder& recorder, std::shared_ptr<const TransportLog> transport,
          TransportState state_at_creation);
  ConnLog(const ConnLog&) = delete;
  ConnLog& operator=(const ConnLog&) = delete;
  ~ConnLog();  // records the end as "released" when Closed was not called

  uint64_t id() const { return rec_.id; }
  void Closed();

 private:
  friend struct TraceShard;
  void end(bool closed);
  ConnRecord rec_;
  struct TraceShard* shard_ = nullptr;
  ConnLog* prev_ = nullptr;
  ConnLog* next_ = nullptr;
};

// What the pages show, copied out under the shards' locks.
struct TraceSnapshot {
  WallTime taken;
  std::vector<CallRecord> active_calls;   // oldest first
  std::vector<CallRecord> recent_ok;      // newest first
  std::vector<CallRecord> recent_failed;  // newest first
  std::vector<uint64_t> calls_by_code;    // index 0..16 by code, 17 for any other code
  std::vector<ConnRecord> open_conns;     // oldest first
  std::vector<ConnRecord> closed_conns;   // newest first
  std::vector<std::shared_ptr<const TransportLog>> transports;
};

struct TraceShard;

// Where the traces and logs of one BackendClient go.
class TraceRecorder {
 public:
  TraceRecorder();
  ~TraceRecorder();
  TraceRecorder(const TraceRecorder&) = delete;
  TraceRecorder& operator=(const TraceRecorder&) = delete;

  // Lists a transport's log on the events page while the log is alive.
  void RegisterTransportLog(const std::shared_ptr<const TransportLog>& log);
  TraceSnapshot Snapshot() const;

 private:
  friend class CallTrace;
  friend class ConnLog;
  TraceShard& shardOfThisThread();

  std::unique_ptr<TraceShard[]> shards_;
  mutable std::mutex logs_mtx_;
  std::vector<std::weak_ptr<const TransportLog>> logs_;
};

// Complete HTML pages, everything from outside HTML-escaped.
std::string RenderRequestsPage(const TraceRecorder& recorder);
std::string RenderEventsPage(const TraceRecorder& recorder);

}  // namespace morvalen::server_grpc

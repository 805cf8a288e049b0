/*
 * Keeps bounded in-memory records of calls, connections and transport states. A CallTrace or
 * ConnLog links itself into the shard of the thread that starts it and keeps a pointer to that
 * shard; ending it, on whatever thread, moves its record from the active list to a window of
 * recent ones. Snapshot visits the shards in turn, then merges, sorts and trims what they hold.
 * The recorder must outlive every trace and log that has not ended, since they point into its
 * shards. A TransportLog has its own lock and is known to the recorder only weakly.
 */
#include "backend_api/trace.h"

#include <algorithm>
#include <functional>
#include <thread>
#include <utility>

namespace morvalen::server_grpc {
namespace {

// A fixed window that overwrites its oldest item.
template <class T>
class Ring {
 public:
  // The capacity must not be zero, because Push divides by it.
  explicit Ring(size_t capacity) : capacity_(capacity) {}

  void Push(T item) {
    if (items_.size() < capacity_) {
      items_.push_back(std::move(item));
    } else {
      items_[next_] = std::move(item);
    }
    // While the window fills, next_ equals the item count; once it is full, next_ is the oldest
    // item and the next to be overwritten.
    next_ = (next_ + 1) % capacity_;
  }

  void AppendNewestFirst(std::vector<T>& out) const {
    size_t n = items_.size();
    // With capacity 3, pushing A, B, C, D leaves D, B, C and next_ at 1; the indexes are then 0,
    // 2, 1, which gives D, C, B. An empty ring skips the loop and so the modulo by n.
    for (size_t i = 0; i < n; ++i) out.push_back(items_[(next_ + n - 1 - i) % n]);
  }

 private:
  size_t capacity_;
  std::vector<T> items_;
  size_t next_ = 0;
};

// Cuts a text to at most `limit` bytes without splitting a UTF-8 sequence.
std::string cut(std::string_view text, size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // text[n] is the first byte dropped. While it is a UTF-8 continuation byte (10xxxxxx), the cut
  // is inside a character and moves back. The "..." comes on top of the limit.
  size_t n = limit;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return std::string(text.substr(0, n)) + "...";
}

constexpr size_t kCodeSlots = 18;  // codes 0..16 and one slot for all others

// A code outside 0..16, such as -1 or 42, is counted in the last slot, 17.
size_t codeSlot(int32_t code) {
  return code >= 0 && code <= 16 ? static_cast<size_t>(code) : kCodeSlots - 1;
}

// Events beyond kMaxCallEvents are dropped silently, which keeps the record's size fixed.
void addEvent(CallRecord& rec, int64_t at_ns, CallEventKind kind, int64_t bytes) {
  if (rec.event_count < kMaxCallEvents)
    rec.events[rec.event_count++] = CallEvent{at_ns, kind, bytes};
}

}  // namespace

// One shard of a recorder; each thread records to the shard its id hashes to.
struct TraceShard {
  // Guards the lists, windows and counters below, and also the record and links of each item while
  // it is in a list.
  std::mutex mtx;
  uint64_t index = 0;
  uint64_t call_seq = 0;
  uint64_t conn_seq = 0;
  // The lists run through the traces and logs themselves, which their callers own. An item must
  // therefore be unlinked before it is destroyed; the destructors see to that.
  CallTrace* calls_head = nullptr;
  CallTrace* calls_tail = nullptr;
  ConnLog* conns_head = nullptr;
  ConnLog* conns_tail = nullptr;
  Ring<CallRecord> ok{kRecentCallsPerOutcome};
  Ring<CallRecord> failed{kRecentCallsPerOutcome};
  Ring<ConnRecord> closed{kClosedConnLogs};
  std::array<uint64_t, kCodeSlots> by_code{};

  // Ids are unique across shards: the shard's sequence number interleaved with its index.
  uint64_t nextId(uint64_t& seq) { return ++seq * kTraceShards + index; }

  template <class T>
  static void link(T* item, T*& head, T*& tail) {
    // Appending at the tail keeps each list in the order the items were added.
    item->prev_ = tail;
    item->next_ = nullptr;
    (tail ? tail->next_ : head) = item;
    tail = item;
  }

  template <class T>
  static void unlink(T* item, T*& head, T*& tail) {
    (item->prev_ ? item->prev_->next_ : head) = item->next_;
    (item->next_ ? item->next_->prev_ : tail) = item->prev_;
    item->prev_ = item->next_ = nullptr;
  }

  void addCall(CallTrace* t) {
    std::lock_guard lock(mtx);
    // The first call in shard 3 gets kTraceShards + 3, the next one 2 * kTraceShards + 3.
    // Connections have their own sequence, so a call and a connection can have the same id.
    t->rec_.id = nextId(call_seq);
    link(t, calls_head, calls_tail);
  }

  // The record is completed under the lock: a snapshot may be copying it at the same time.
  void finishCall(CallTrace* t, int64_t duration_ns, int32_t code, std::string text,
                  int64_t reply_bytes) {
    std::lock_guard lock(mtx);
    unlink(t, calls_head, calls_tail);
    CallRecord& rec = t->rec_;
    rec.duration_ns = duration_ns;
    // A negative size means that no reply arrived; an empty reply still gets its event.
    if (reply_bytes >= 0) addEvent(rec, duration_ns, CallEventKind::kReceived, reply_bytes);
    addEvent(rec, duration_ns, CallEventKind::kEnded, 0);
    rec.code = code;
    rec.text = std::move(text);
    // These totals go on counting after a record has been pushed out of its window.
    ++by_code[codeSlot(code)];
    (code == 0 ? ok : failed).Push(std::move(rec));
  }

  void addConn(ConnLog* c) {
    std::lock_guard lock(mtx);
    c->rec_.id = nextId(conn_seq);
    link(c, conns_head, conns_tail);
  }

  void finishConn(ConnLog* c, bool closed_by_owner) {
    std::lock_guard lock(mtx);
    unlink(c, conns_head, conns_tail);
    c->rec_.ended = true;
    c->rec_.ended_at = std::chrono::system_clock::now();
    c->rec_.closed = closed_by_owner;
    // The log has ended: its record is not read again, only its id.
    closed.Push(std::move(c->rec_));
  }

  // Appends to the lists and adds to the counters, so that shards accumulate in one result.
  // calls_by_code must already have kCodeSlots entries.
  void snapshot(TraceSnapshot& out) {
    std::lock_guard lock(mtx);
    for (CallTrace* t = calls_head; t; t = t->next_) out.active_calls.push_back(t->rec_);
    ok.AppendNewestFirst(out.recent_ok);
    failed.AppendNewestFirst(out.recent_failed);
    for (size_t i = 0; i < kCodeSlots; ++i) out.calls_by_code[i] += by_code[i];
    for (ConnLog* c = conns_head; c; c = c->next_) out.open_conns.push_back(c->rec_);
    closed.AppendNewestFirst(out.closed_conns);
  }
};

namespace {

// Each shard may contribute a full window, so the merged list is sorted before the surplus at its
// end is dropped. Passing the list's own size as the limit keeps everything.
template <class T, class Key>
void sortAndTrim(std::vector<T>& items, Key key, bool newest_first, size_t limit) {
  std::stable_sort(items.begin(), items.end(), [&](const T& a, const T& b) {
    return newest_first ? key(a) > key(b) : key(a) < key(b);
  });
  if (items.size() > limit) items.resize(limit);
}

}  // namespace

const char* TransportStateName(TransportState state) {
  switch (state) {
    case TransportState::kIdle:
      return "IDLE";
    case TransportState::kConnecting:
      return "CONNECTING";
    case TransportState::kReady:
      return "READY";
    case TransportState::kTransientFailure:
      return "TRANSIENT_FAILURE";
    case TransportState::kShutdown:
      return "SHUTDOWN";
  }
  return "UNKNOWN";
}

TransportLog::TransportLog(std::string target, int index)
    : target_(std::move(target)), index_(index) {
  // Reserved in full up front, so Record does not reallocate while it holds the lock.
  entries_.reserve(kTransportLogEntries);
}

void TransportLog::Record(TransportState state) {
  Entry e{std::chrono::system_clock::now(), state};
  std::lock_guard lock(mtx_);
  if (entries_.size() < kTransportLogEntries) {
    entries_.push_back(e);
  } else {
    entries_[next_] = e;
  }
  next_ = (next_ + 1) % kTransportLogEntries;
}

std::vector<TransportLog::Entry> TransportLog::Snapshot() const {
  std::lock_guard lock(mtx_);
  std::vector<Entry> out;
  size_t n = entries_.size();
  // Until the log is full the oldest entry is at 0; afterwards it is the one to be overwritten
  // next.
  size_t first = n < kTransportLogEntries ? 0 : next_;
  for (size_t i = 0; i < n; ++i) out.push_back(entries_[(first + i) % n]);
  return out;
}

CallTrace::~CallTrace() {
  // A trace still active here was dropped without a result; it is recorded as code 2, gRPC's
  // UNKNOWN, without a reply.
  if (shard_) End(2, "call abandoned", -1);
}

void CallTrace::Begin(TraceRecorder& recorder, uint64_t conn_id, int transport_index,
                      int64_t request_bytes) {
  // The steady clock measures the duration, so adjusting the system time cannot distort it; the
  // system clock only gives the start time to show and sort by.
  began_ = std::chrono::steady_clock::now();
  rec_.start = std::chrono::system_clock::now();
  rec_.conn_id = conn_id;
  rec_.transport_index = transport_index;
  if (request_bytes >= 0) {
    addEvent(rec_, 0, CallEventKind::kStarted, request_bytes);
  } else {
    addEvent(rec_, 0, CallEventKind::kNotSent, 0);
  }
  shard_ = &recorder.shardOfThisThread();
  // Comes last: once linked, the record can be copied by a snapshot, and the fields above are
  // written without the lock.
  shard_->addCall(this);
}

std::chrono::steady_clock::time_point CallTrace::End(int32_t code, std::string_view text,
                                                     int64_t reply_bytes) {
  const auto now = std::chrono::steady_clock::now();
  // A second End, or one without Begin, records nothing and just returns the time.
  if (!shard_) return now;
  int64_t duration_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - began_).count();
  TraceShard* shard = std::exchange(shard_, nullptr);
  // The text is cut while the arguments are evaluated, before finishCall takes the shard's lock.
  shard->finishCall(this, duration_ns, code, cut(text, kMaxTraceTextBytes), reply_bytes);
  return now;
}

ConnLog::ConnLog(TraceRecorder& recorder, std::shared_ptr<const TransportLog> transport,
                 TransportState state_at_creation) {
  rec_.target = transport->target();
  rec_.transport_index = transport->index();
  rec_.state_at_creation = state_at_creation;
  rec_.created = std::chrono::system_clock::now();
  // Moved only after target() and index() have been read through it.
  rec_.transport = std::move(transport);
  shard_ = &recorder.shardOfThisThread();
  shard_->addConn(this);
}

ConnLog::~ConnLog() {
  if (shard_) end(false);
}

// Marks the connection as closed by its owner, while a log that is merely destroyed is recorded as
// not closed. Whichever comes first counts; shard_ is null afterwards.
void ConnLog::Closed() {
  if (shard_) end(true);
}

void ConnLog::end(bool closed) {
  TraceShard* shard = std::exchange(shard_, nullptr);
  shard->finishConn(this, closed);
}

TraceRecorder::TraceRecorder() : shards_(std::make_unique<TraceShard[]>(kTraceShards)) {
  // The index goes into every id the shard hands out, so it must differ between shards.
  for (size_t i = 0; i < kTraceShards; ++i) shards_[i].index = i;
}

TraceRecorder::~TraceRecorder() = default;

// A thread keeps to one shard; threads that share a shard merely share its lock.
TraceShard& TraceRecorder::shardOfThisThread() {
  return shards_[std::hash<std::thread::id>()(std::this_thread::get_id()) % kTraceShards];
}

void TraceRecorder::RegisterTransportLog(const std::shared_ptr<const TransportLog>& log) {
  std::lock_guard lock(logs_mtx_);
  // Expired entries are removed on each registration, which keeps the list from growing as
  // transports come and go.
  std::erase_if(logs_, [](const auto& w) { return w.expired(); });
  logs_.push_back(log);
}

TraceSnapshot TraceRecorder::Snapshot() const {
  TraceSnapshot out;
  out.taken = std::chrono::system_clock::now();
  out.calls_by_code.assign(kCodeSlots, 0);
  // Shards are locked one at a time, so the result is consistent per shard but not one instant
  // across all. An item stays with its shard, so it cannot show up twice.
  for (size_t i = 0; i < kTraceShards; ++i) shards_[i].snapshot(out);
  auto start = [](const CallRecord& r) { return r.start; };
  // Active calls and open connections are listed oldest first and in full; the windows of ended
  // ones are newest first and trimmed.
  sortAndTrim(out.active_calls, start, false, out.active_calls.size());
  sortAndTrim(out.recent_ok, start, true, kRecentCallsPerOutcome);
  sortAndTrim(out.recent_failed, start, true, kRecentCallsPerOutcome);
  sortAndTrim(
      out.open_conns, [](const ConnRecord& r) { return r.created; }, false, out.open_conns.size());
  sortAndTrim(
      out.closed_conns, [](const ConnRecord& r) { return r.ended_at; }, true, kClosedConnLogs);
  std::lock_guard lock(logs_mtx_);
  for (const auto& w : logs_) {
    // The snapshot takes shared ownership, so a log stays readable even if its transport goes away
    // meanwhile.
    if (auto log = w.lock()) out.transports.push_back(std::move(log));
  }
  return out;
}

}  // namespace morvalen::server_grpc

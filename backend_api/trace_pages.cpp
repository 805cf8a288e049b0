// The diagnostic pages of the backend RPC client. Status texts can carry text a WebSocket client
// chose (a backend may echo its params in an error), so every text from outside is escaped.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "backend_api/status.h"
#include "backend_api/trace.h"

namespace morvalen::server_grpc {
namespace {

// Works byte by byte. UTF-8 sequences pass through whole, since none of their bytes equals one of
// the five escaped characters. The reserve is only a first guess: a lone ampersand grows from 1
// byte to 5. Both kinds of quote are replaced, so the result also fits inside a quoted attribute.
std::string escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string wallTime(WallTime t) {
  auto since = t.time_since_epoch();
  time_t secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // Only the part below one second is kept, since strftime cannot print it: 42 microseconds past
  // the second become .000042.
  long micros = static_cast<long>(
      std::chrono::duration_cast<std::chrono::microseconds>(since).count() % 1000000);
  struct tm local {};
  localtime_r(&secs, &local);
  char buf[64];
  // strftime returns the length without the terminator, 19 for a four-digit year, so the fraction
  // is written over the terminator and continues the same string.
  size_t n = strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &local);
  std::snprintf(buf + n, sizeof buf - n, ".%06ld", micros);
  return buf;
}

// Picks the unit by size: 1500 gives 1.5 µs, 2500000 gives 2.500 ms, 3000000000 gives 3.000 s. The
// limits are compared before rounding, so 999999 still prints as 1000.0 µs. A negative value would
// land in the first branch.
std::string duration(int64_t ns) {
  char buf[48];
  if (ns < 1000000) {
    std::snprintf(buf, sizeof buf, "%.1f µs", static_cast<double>(ns) / 1e3);
  } else if (ns < 1000000000) {
    std::snprintf(buf, sizeof buf, "%.3f ms", static_cast<double>(ns) / 1e6);
  } else {
    std::snprintf(buf, sizeof buf, "%.3f s", static_cast<double>(ns) / 1e9);
  }
  return buf;
}

// Negative when `to` is the earlier time, which can happen because the wall clock may be set back.
int64_t nsBetween(WallTime from, WallTime to) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count();
}

const char* eventName(CallEventKind kind) {
  switch (kind) {
    case CallEventKind::kStarted:
      return "started";
    case CallEventKind::kNotSent:
      return "refused before sending";
    case CallEventKind::kReceived:
      return "reply received";
    case CallEventKind::kEnded:
      return "ended";
  }
  return "?";
}

// Returns ready HTML with line breaks between the events, so callers must insert it unescaped. Its
// parts are fixed names and numbers.
std::string callEvents(const CallRecord& r) {
  std::string out;
  for (size_t i = 0; i < r.event_count; ++i) {
    const CallEvent& e = r.events[i];
    out += "+" + duration(e.at_ns) + " " + eventName(e.kind);
    // The other two kinds carry no message, so a size of 0 there would mislead.
    if (e.kind == CallEventKind::kStarted || e.kind == CallEventKind::kReceived) {
      out += " (" + std::to_string(e.bytes) + " bytes)";
    }
    if (i + 1 < r.event_count) out += "<br>";
  }
  return out;
}

std::string connLabel(uint64_t conn_id, int transport_index) {
  return "conn " + std::to_string(conn_id) + " / transport " + std::to_string(transport_index);
}

const char* kStyle =
    "<style>body{font-family:sans-serif;font-size:14px;margin:1em}"
    "table{border-collapse:collapse;margin-bottom:1.5em}"
    "th,td{border:1px solid #ccc;padding:2px 6px;text-align:left;vertical-align:top}"
    "th{background:#eee}td.num{text-align:right}.err{color:#a00}</style>";

// Leaves the body element open; whoever builds a page must append kPageEnd.
std::string pageStart(const std::string& title, WallTime taken) {
  return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" + escape(title) +
         "</title>" + kStyle + "</head><body>\n<h1>" + escape(title) + "</h1>\n<p>As of " +
         wallTime(taken) + ".</p>\n";
}

const char* kPageEnd = "</body></html>\n";

// Percentiles of the latencies of a window of finished calls.
std::string latencySummary(const std::vector<CallRecord>& calls) {
  // Must come before the percentiles: with no calls, size() - 1 would wrap around and front()
  // would have nothing to read.
  if (calls.empty()) return "<p>None.</p>\n";
  std::vector<int64_t> d;
  d.reserve(calls.size());
  for (const CallRecord& r : calls) d.push_back(r.duration_ns);
  std::sort(d.begin(), d.end());
  // Needs `d` sorted. The rank is cut down to a whole index, so a real latency is shown and never
  // an interpolated one: with 500 calls the median is d[249], the 90th d[449] and the 99th d[494].
  // With a single call all of them are d[0].
  auto at = [&](double q) { return d[static_cast<size_t>(q * static_cast<double>(d.size() - 1))]; };
  return "<p>Latency over these " + std::to_string(d.size()) + ": min " + duration(d.front()) +
         ", median " + duration(at(0.5)) + ", 90th " + duration(at(0.9)) + ", 99th " +
         duration(at(0.99)) + ", max " + duration(d.back()) + ".</p>\n";
}

// `failed` decides the columns of the heading and of each row alike; the two must change together
// or the cells shift.
void finishedCalls(std::string& out, const std::vector<CallRecord>& calls, bool failed) {
  out += latencySummary(calls);
  if (calls.empty()) return;
  out += "<table><tr><th>call</th><th>connection</th><th>started</th><th>latency</th>";
  if (failed) out += "<th>code</th><th>error</th>";
  out += "<th>events</th></tr>\n";
  for (const CallRecord& r : calls) {
    out += "<tr><td>" + std::to_string(r.id) + "</td><td>" +
           connLabel(r.conn_id, r.transport_index) + "</td><td>" + wallTime(r.start) +
           "</td><td class=\"num\">" + duration(r.duration_ns) + "</td>";
    if (failed) {
      out +=
          "<td>" + escape(CodeName(r.code)) + "</td><td class=\"err\">" + escape(r.text) + "</td>";
    }
    out += "<td>" + callEvents(r) + "</td></tr>\n";
  }
  out += "</table>\n";
}

void activeCalls(std::string& out, const TraceSnapshot& s) {
  out += "<h2>Active calls (" + std::to_string(s.active_calls.size()) + ")</h2>\n";
  if (s.active_calls.empty()) {
    out += "<p>None.</p>\n";
    return;
  }
  out +=
      "<table><tr><th>call</th><th>connection</th><th>started</th><th>elapsed</th>"
      "<th>events</th></tr>\n";
  size_t listed = 0;
  for (const CallRecord& r : s.active_calls) {
    // Compares the count from before this row: the first 1000 rows see 0 to 999 and are written,
    // the next sees 1000 and ends the loop. With 1250 active calls the closing line says that 250
    // more exist.
    if (listed++ == kMaxListedActive) break;
    out += "<tr><td>" + std::to_string(r.id) + "</td><td>" +
           connLabel(r.conn_id, r.transport_index) + "</td><td>" + wallTime(r.start) +
           "</td><td class=\"num\">" + duration(std::max<int64_t>(0, nsBetween(r.start, s.taken))) +
           "</td><td>" + callEvents(r) + "</td></tr>\n";
  }
  out += "</table>\n";
  if (s.active_calls.size() > kMaxListedActive) {
    out += "<p>and " + std::to_string(s.active_calls.size() - kMaxListedActive) + " more.</p>\n";
  }
}

void outcomeCounts(std::string& out, const TraceSnapshot& s) {
  out +=
      "<h2>Finished calls by outcome, since start</h2>\n<table><tr><th>outcome</th>"
      "<th>calls</th></tr>\n";
  for (size_t i = 0; i < s.calls_by_code.size(); ++i) {
    if (s.calls_by_code[i] == 0) continue;
    // The last slot gathers the codes outside 0 to 16, so its index 17 is not a code and must not
    // go to CodeName.
    std::string name = i + 1 < s.calls_by_code.size() ? CodeName(static_cast<int32_t>(i)) : "other";
    out += "<tr><td>" + escape(name) + "</td><td class=\"num\">" +
           std::to_string(s.calls_by_code[i]) + "</td></tr>\n";
  }
  out += "</table>\n";
}

// A handle's events: its creation, the changes of its transport while it lived, and its end.
void connEvents(std::string& out, const ConnRecord& c, WallTime now) {
  out += wallTime(c.created) + " created on transport " + std::to_string(c.transport_index) + " (" +
         TransportStateName(c.state_at_creation) + ")";
  // For a live handle the snapshot's time is the limit, because the transport's log is read later
  // and may already hold newer changes.
  WallTime until = c.ended ? c.ended_at : now;
  for (const TransportLog::Entry& e : c.transport->Snapshot()) {
    // A change at or before the creation is already covered by the state printed with it. One
    // after the end belongs to other handles on the same transport. The log is a ring, so a
    // long-lived handle may lack its oldest changes.
    if (e.at <= c.created || e.at > until) continue;
    out += "<br>" + wallTime(e.at) + " transport " + TransportStateName(e.state);
  }
  if (c.ended) {
    out += "<br>" + wallTime(c.ended_at) + (c.closed ? " closed" : " released without close");
  }
}

// Serves both open and ended handles; the heading with the full count is written by the caller.
void connTable(std::string& out, const std::vector<ConnRecord>& conns, WallTime now) {
  if (conns.empty()) {
    out += "<p>None.</p>\n";
    return;
  }
  out += "<table><tr><th>connection</th><th>target</th><th>events</th></tr>\n";
  size_t listed = 0;
  for (const ConnRecord& c : conns) {
    if (listed++ == kMaxListedActive) break;
    out += "<tr><td>" + std::to_string(c.id) + "</td><td>" + escape(c.target) + "</td><td>";
    connEvents(out, c, now);
    out += "</td></tr>\n";
  }
  out += "</table>\n";
  if (conns.size() > kMaxListedActive) {
    out += "<p>and " + std::to_string(conns.size() - kMaxListedActive) + " more.</p>\n";
  }
}

void transportTable(std::string& out, const TraceSnapshot& s) {
  out += "<h2>Transports (" + std::to_string(s.transports.size()) + ")</h2>\n";
  if (s.transports.empty()) {
    out += "<p>None.</p>\n";
    return;
  }
  out += "<table><tr><th>target</th><th>transport</th><th>state changes</th></tr>\n";
  // The snapshot's shared pointers keep each log alive here, even if its transport is destroyed
  // while the page is built.
  for (const auto& ch : s.transports) {
    out +=
        "<tr><td>" + escape(ch->target()) + "</td><td>" + std::to_string(ch->index()) + "</td><td>";
    bool first = true;
    for (const TransportLog::Entry& e : ch->Snapshot()) {
      out += (first ? "" : "<br>") + wallTime(e.at) + " " + TransportStateName(e.state);
      first = false;
    }
    out += "</td></tr>\n";
  }
  out += "</table>\n";
}

}  // namespace

// One snapshot feeds all the sections, so counts and tables agree with each other and no recording
// is held up while the HTML is built.
std::string RenderRequestsPage(const TraceRecorder& recorder) {
  TraceSnapshot s = recorder.Snapshot();
  std::string out = pageStart("Backend calls", s.taken);
  out += "<p>Method " + escape(kExecMethodPath) + ".</p>\n";
  outcomeCounts(out, s);
  activeCalls(out, s);
  out += "<h2>Recent successful calls (" + std::to_string(s.recent_ok.size()) + ")</h2>\n";
  finishedCalls(out, s.recent_ok, false);
  out += "<h2>Recent failed calls (" + std::to_string(s.recent_failed.size()) + ")</h2>\n";
  finishedCalls(out, s.recent_failed, true);
  return out + kPageEnd;
}

// Handles come from the snapshot, but transport logs are read during rendering, so the transport
// table can show a change slightly later than the page's stated time.
std::string RenderEventsPage(const TraceRecorder& recorder) {
  TraceSnapshot s = recorder.Snapshot();
  std::string out = pageStart("Backend connections", s.taken);
  transportTable(out, s);
  out += "<h2>Open connections (" + std::to_string(s.open_conns.size()) + ")</h2>\n";
  connTable(out, s.open_conns, s.taken);
  out += "<h2>Recently ended connections (" + std::to_string(s.closed_conns.size()) + ")</h2>\n";
  connTable(out, s.closed_conns, s.taken);
  return out + kPageEnd;
}

}  // namespace morvalen::server_grpc

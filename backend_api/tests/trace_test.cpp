// Call traces and connection event logs: what is recorded, the bounded windows, and the pages,
// which show no request data and escape every text from outside.
#include "backend_api/trace.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "backend_api/client.h"
#include "backend_api/client_conn.h"
#include "backend_api/conn_handle.h"
#include "backend_api/tests/exec_helpers.h"
#include "backend_api/tests/test_server.h"

namespace morvalen::server_grpc {
namespace {

using testing::Answer;
using testing::ExecOnce;
using ::testing::HasSubstr;
using testing::Input;
using testing::MustDial;
using ::testing::Not;
using testing::TestServer;

// Each test gets a fresh recorder, so its counters and windows start empty.
class BackendApiTraceTest : public ::testing::Test {
 protected:
  TraceRecorder recorder;
};

// Records one complete call on connection 7, transport 2, with a 10-byte request. Code 0 gets a
// 20-byte reply; other codes pass -1, which stands for no reply and adds no received event.
void record(TraceRecorder& r, int32_t code, std::string_view text) {
  CallTrace t;
  t.Begin(r, 7, 2, 10);
  t.End(code, text, code == 0 ? 20 : -1);
}

TEST_F(BackendApiTraceTest, RecordsOutcomeTimingAndEvents) {
  {
    CallTrace active;
    active.Begin(recorder, 11, 3, 42);
    // Taken between Begin and End, while the call is still in its shard's active list.
    TraceSnapshot during = recorder.Snapshot();
    ASSERT_EQ(during.active_calls.size(), 1u);
    EXPECT_EQ(during.active_calls[0].conn_id, 11u);
    EXPECT_EQ(during.active_calls[0].transport_index, 3);
    active.End(0, "", 99);
  }
  record(recorder, 14, "rpc error: code = Unavailable desc = x");
  CallTrace refused;
  // A request size of -1 marks a call that was never sent, so its first event is kNotSent instead
  // of kStarted.
  refused.Begin(recorder, 12, 0, -1);
  refused.End(8, "too big", -1);

  TraceSnapshot s = recorder.Snapshot();
  EXPECT_TRUE(s.active_calls.empty());
  ASSERT_EQ(s.recent_ok.size(), 1u);
  const CallRecord& ok = s.recent_ok[0];
  EXPECT_EQ(ok.code, 0);
  EXPECT_GE(ok.duration_ns, 0);
  // Started with 42 bytes, received with 99, and ended.
  ASSERT_EQ(ok.event_count, 3);
  EXPECT_EQ(ok.events[0].kind, CallEventKind::kStarted);
  EXPECT_EQ(ok.events[0].bytes, 42);
  EXPECT_EQ(ok.events[1].kind, CallEventKind::kReceived);
  EXPECT_EQ(ok.events[1].bytes, 99);
  EXPECT_EQ(ok.events[2].kind, CallEventKind::kEnded);

  ASSERT_EQ(s.recent_failed.size(), 2u);
  EXPECT_EQ(s.recent_failed[0].code, 8);  // newest first
  EXPECT_EQ(s.recent_failed[0].events[0].kind, CallEventKind::kNotSent);
  EXPECT_EQ(s.recent_failed[1].text, "rpc error: code = Unavailable desc = x");
  EXPECT_EQ(s.calls_by_code[0], 1u);
  EXPECT_EQ(s.calls_by_code[8], 1u);
  EXPECT_EQ(s.calls_by_code[14], 1u);
}

TEST_F(BackendApiTraceTest, AbandonedTraceIsRecorded) {
  {
    CallTrace t;
    // No End follows: the destructor has to end the trace, and its code 2 puts it among the failed
    // calls.
    t.Begin(recorder, 1, 0, 1);
  }
  TraceSnapshot s = recorder.Snapshot();
  ASSERT_EQ(s.recent_failed.size(), 1u);
  EXPECT_EQ(s.recent_failed[0].text, "call abandoned");
}

TEST_F(BackendApiTraceTest, WindowsStayBounded) {
  // From one thread and from several: either way the newest ones are kept, and no more.
  for (int threads : {1, 6}) {
    TraceRecorder r;
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; ++t) {
      ts.emplace_back([threads, &r] {
        // One thread makes 3000 rounds, six make 500 each, so the total per code is 3000 either
        // way.
        for (int i = 0; i < 3000 / threads; ++i) {
          record(r, 0, "");
          record(r, 2, std::string(2000, 'e'));
        }
      });
    }
    for (auto& t : ts) t.join();
    TraceSnapshot s = r.Snapshot();
    // Several threads may fill the windows of several shards, and the snapshot must still trim the
    // merged list to one window.
    EXPECT_EQ(s.recent_ok.size(), kRecentCallsPerOutcome) << threads;
    EXPECT_EQ(s.recent_failed.size(), kRecentCallsPerOutcome) << threads;
    EXPECT_EQ(s.calls_by_code[0], 3000u) << threads;
    // The 3 extra bytes are the "..." added to a text that was cut.
    for (const CallRecord& r : s.recent_failed) EXPECT_LE(r.text.size(), kMaxTraceTextBytes + 3);
    for (size_t i = 1; i < s.recent_ok.size(); ++i)
      EXPECT_GE(s.recent_ok[i - 1].start, s.recent_ok[i].start);
  }

  auto transport = std::make_shared<TransportLog>("t:1", 0);
  for (int i = 0; i < 1000; ++i) {
    ConnLog log(recorder, transport, TransportState::kReady);
    // Odd rounds close the log explicitly, even ones leave it to the destructor. Both ways must
    // move it to the closed window, so none is left open.
    if (i % 2) log.Closed();
    // The last round is 999, which is odd, so kReady is the newest entry.
    transport->Record(i % 2 ? TransportState::kReady : TransportState::kConnecting);
  }
  TraceSnapshot s = recorder.Snapshot();
  EXPECT_EQ(s.closed_conns.size(), kClosedConnLogs);
  EXPECT_TRUE(s.open_conns.empty());
  EXPECT_EQ(transport->Snapshot().size(), kTransportLogEntries);
  EXPECT_EQ(transport->Snapshot().back().state, TransportState::kReady);  // the newest is kept
}

TEST_F(BackendApiTraceTest, UTF8TextsAreCutOnCharacterBoundaries) {
  std::string text;
  for (int i = 0; i < 400; ++i) text += "é";  // 2 bytes each
  // The leading "x" puts the second byte of each "é" at an even offset, so an even limit falls
  // inside a character. With a limit of 4, for example, the cut would step back to 3 and keep "x"
  // and one "é".
  record(recorder, 2, "x" + text);
  const std::string kept = recorder.Snapshot().recent_failed.at(0).text;
  ASSERT_GE(kept.size(), 4u);
  EXPECT_EQ(kept.substr(kept.size() - 3), "...");
  // Drops the "x" in front and the "..." behind, 4 bytes together. What remains must be whole
  // 2-byte characters, hence the even length.
  std::string body = kept.substr(1, kept.size() - 4);
  EXPECT_EQ(body.size() % 2, 0u);
  EXPECT_EQ(body, text.substr(0, body.size()));
}

TEST_F(BackendApiTraceTest, PagesEscapeEverythingFromOutside) {
  record(recorder, 3,
         "rpc error: code = InvalidArgument desc = <script>alert(\"x\")</script> & 'q'");
  auto transport = std::make_shared<TransportLog>("<evil>&\"host\":1", 0);
  // The recorder holds only a weak pointer, so `transport` has to stay alive until the events page
  // is rendered.
  recorder.RegisterTransportLog(transport);
  ConnLog conn(recorder, transport, TransportState::kIdle);

  std::string requests = RenderRequestsPage(recorder);
  // rfind with position 0 can match only at the start, so this checks that the page begins with
  // the doctype.
  EXPECT_EQ(requests.rfind("<!DOCTYPE html>", 0), 0u);
  EXPECT_THAT(requests, HasSubstr("</html>"));
  EXPECT_THAT(requests, Not(HasSubstr("<script>")));
  EXPECT_THAT(requests,
              HasSubstr("&lt;script&gt;alert(&#34;x&#34;)&lt;/script&gt; &amp; &#39;q&#39;"));
  EXPECT_THAT(requests, HasSubstr("InvalidArgument"));

  std::string events = RenderEventsPage(recorder);
  EXPECT_EQ(events.rfind("<!DOCTYPE html>", 0), 0u);
  EXPECT_THAT(events, Not(HasSubstr("<evil>")));
  EXPECT_THAT(events, HasSubstr("&lt;evil&gt;&amp;&#34;host&#34;:1"));
}

TEST(BackendApiTraceCallsTest, RealCallsAndConnectionsShowUpWithoutTheirData) {
  BackendClient backend;
  const TraceRecorder& recorder = backend.traces();
  TestServer server;
  server.Start();
  server.SetBehaviour([](const std::string& raw) {
    ServerInput in;
    in.ParseFromString(raw);
    if (in.method() == "fail") {
      // The first parameter is echoed in the error text, which the requests page does show,
      // escaped. That is why the failing call below sends "echo" and not a SECRET marker.
      return Answer{grpc::Status(grpc::StatusCode::NOT_FOUND, "no <b>" + in.params(0) + "</b>"),
                    ""};
    }
    if (in.method() == "hold") return Answer{grpc::Status::OK, "", true};
    return TestServer::Result("SECRET-RESULT-77");
  });
  auto cc = MustDial(backend, server.address());
  auto stub = NewMorvalenApiServerClient(cc);
  ASSERT_TRUE(ExecOnce(*stub, Input("calc", "add", {"SECRET-PARAM-11"})).ok());
  ASSERT_FALSE(ExecOnce(*stub, Input("calc", "fail", {"echo"})).ok());

  // A call in flight is listed as active.
  std::thread held(
      [&] { EXPECT_TRUE(ExecOnce(*stub, Input("calc", "hold", {"SECRET-PARAM-12"})).ok()); });
  // The call runs on another thread; without this wait the page could be rendered before the call
  // has begun.
  ASSERT_TRUE(server.WaitHeld(1));
  std::string during = RenderRequestsPage(recorder);
  EXPECT_THAT(during, HasSubstr("Active calls (1)"));
  server.ReleaseHeld(TestServer::Result("SECRET-RESULT-78"));
  held.join();

  // The id is not reached through the client interface here, so the handle is cast to its concrete
  // type; the events page lists the connection by it.
  uint64_t id = static_cast<ConnHandle&>(*cc).id();
  std::string events_open = RenderEventsPage(recorder);
  EXPECT_THAT(events_open, HasSubstr("Open connections"));
  EXPECT_THAT(events_open, HasSubstr("<td>" + std::to_string(id) + "</td>"));
  EXPECT_THAT(events_open, HasSubstr("READY"));
  // Closed before the final pages are rendered, so that the events page has a closing to show.
  EXPECT_TRUE(cc->Close().ok());

  std::string requests = RenderRequestsPage(recorder);
  std::string events = RenderEventsPage(recorder);
  for (const std::string& page : {during, requests, events}) {
    // Parameters and results share the SECRET prefix, so one search covers both.
    EXPECT_THAT(page, Not(HasSubstr("SECRET")));
  }
  EXPECT_THAT(requests, HasSubstr("/MorvalenApiServer/exec"));
  EXPECT_THAT(requests, HasSubstr("rpc error: code = NotFound desc = no &lt;b&gt;echo&lt;/b&gt;"));
  // "add" and the released "hold" succeeded; "fail" is the one failure.
  EXPECT_THAT(requests, HasSubstr("Recent successful calls (2)"));
  EXPECT_THAT(requests, HasSubstr("Recent failed calls (1)"));
  EXPECT_THAT(events, HasSubstr("created on transport"));
  EXPECT_THAT(events, HasSubstr(" closed"));
  EXPECT_THAT(events, HasSubstr(server.address()));
}

}  // namespace
}  // namespace morvalen::server_grpc

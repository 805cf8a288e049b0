// Start-up's per-thread state: one for each I/O thread of the listener, found by its index.
#include "server/io_thread.h"

#include <gtest/gtest.h>

#include "admin/metrics.h"
#include "commons/http/http.h"
#include "commons/http/listener.h"

namespace morvalen::server {
namespace {

TEST(IoThreadsTest, EachThreadOfTheListenerHasItsOwnState) {
  http::HandlerTable table;
  // The listener and the metrics are both made for three threads, so the indexes 0 to 2 have a
  // state.
  http::Listener listener(table, 3);
  admin::Metrics metrics(3);
  IoThreads threads(listener, &metrics);
  ASSERT_EQ(threads.size(), 3u);
  for (unsigned i = 0; i < 3; ++i) {
    IoThread* t = threads.Of(i);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->index(), i);
    EXPECT_EQ(&t->context(), &listener.Context(i));
    EXPECT_TRUE(t->metrics().valid());
  }
  // One past the last index gives null, not a state of some other thread.
  EXPECT_EQ(threads.Of(3), nullptr);
  threads.Of(1)->metrics().ConnectionOpened();
  EXPECT_EQ(metrics.Connections(), 1);
  // Stopping is repeatable: the second call must do no harm.
  threads.Stop();
  threads.Stop();
}

TEST(IoThreadsTest, WithoutMetricsNothingIsRecorded) {
  http::HandlerTable table;
  http::Listener listener(table, 2);
  IoThreads threads(listener, nullptr);
  // The state itself still exists without metrics; only its shard is invalid, which callers check
  // before recording.
  EXPECT_FALSE(threads.Of(0)->metrics().valid());
  EXPECT_FALSE(threads.Of(1)->metrics().valid());
}

}  // namespace
}  // namespace morvalen::server

/*
 * Checks that a marker built for a worker becomes a row of session_trace_events with the time
 * source native_observed. The store is flushed before the table is queried, so the rows are there
 * to read.
 */
#include <gtest/gtest.h>

#include <memory>

#include "acp/startup/startup_trace.h"
#include "services/db/db_test_util.h"
#include "services/trace_store/trace_store.h"
#include "support/recording_sink.h"

namespace corvane::acp {
namespace worker_trace_marker_test {

class WorkerTraceMarkerTest : public services::test::DbTest {
 protected:
  // The recorder's task is taken from the store before the store is released, as it cannot be
  // reached afterwards. Joining it then waits for the recorder to end while the database and
  // runtime still exist.
  void TearDown() override {
    if (store) {
      auto task = store->recorder();
      store.reset();
      (void)await(task.join());
    }
  }
  corvane::test::RecordingSink sink;
  std::shared_ptr<services::TraceStore> store;
};

TEST_F(WorkerTraceMarkerTest, ReachesTheTraceAsNativeObserved) {
  add_session("s1", "2024-01-01 00:00:00", "2024-01-01 00:00:00");
  store = services::TraceStore::create(rt.executor(), db, sink);
  build_worker_trace_record(store.get(), "s1", "runtime:disposed:7", 1234, "runtime/disposed");
  // Same source key with a later time: the first record stands, so the stored time remains 1234
  // and not 1235.
  build_worker_trace_record(store.get(), "s1", "runtime:disposed:7", 1235, "runtime/disposed");
  ASSERT_TRUE(await(store->flush()));
  EXPECT_EQ(sql_i64("SELECT COUNT(*) FROM session_trace_events"), 1);  // one fact per source key
  EXPECT_EQ(sql_text("SELECT time_source FROM session_trace_events"), "native_observed");
  EXPECT_EQ(sql_text("SELECT event_type FROM session_trace_events"), "runtime/disposed");
  EXPECT_EQ(sql_i64("SELECT occurred_at_ms FROM session_trace_events"), 1234);

  build_worker_trace_record(nullptr, "s1", "k", 1, "runtime/disposed");  // no store: dropped
}

}  // namespace worker_trace_marker_test
}  // namespace corvane::acp

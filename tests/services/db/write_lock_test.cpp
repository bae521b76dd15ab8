// The stores' read-then-write transactions against another connection that holds the file's
// write lock: each waits for the lock within the busy time-out and then succeeds, and fails
// with SQLite's busy error, having written nothing, when the lock outlasts the time-out.
// A transaction begun deferred would fail at its first write at once instead of waiting.
#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <string>
#include <vector>

#include "services/background_results/background_result.h"
#include "services/db/db_test_util.h"
#include "services/db/session_store.h"
#include "services/db/sqlite.h"
#include "services/endpoints/session_selection.h"
#include "services/run_store/admission.h"
#include "services/run_store/run_inputs.h"
#include "services/run_store/run_store.h"
#include "services/session_queue/queue_records.h"
#include "services/session_queue/queue_store.h"
#include "services/trace_store/trace_db.h"
#include "services/trace_store/trace_prepare.h"

namespace corvane::services {
namespace write_lock_test {

using namespace std::chrono_literals;
using nlohmann::json;

run_store::RunAdmission admission(std::string session, std::string input) {
  run_store::RunAdmission a;
  a.session_id = std::move(session);
  a.input_id = input;
  a.endpoint_id = "e1";
  a.model_id = "m1";
  a.user_message_id = std::move(input);
  return a;
}

// A writer's outcome without its value.
template <class T>
Status outcome(Result<T> r) {
  if (!r) return std::move(r).error();
  return {};
}

struct Writer {
  const char* name;
  // What the writer changes, read as one text before and after.
  const char* state_sql;
  std::function<Status(db::Connection&)> write;
};

// The writers of a send, a stop and their neighbours. Session "s1" has the run admitted for its
// input "u1" (still preparing); "s2" has only its input "u2".
std::vector<Writer> writers() {
  auto run_id = [](db::Connection& c) -> Result<std::string> {
    auto id = c.query_row<std::string>("SELECT run_id FROM session_run_checkpoints WHERE input_id = 'u1'", {},
                                       [](const db::Row& r) { return r.text(0); });
    if (!id) return std::move(id).error();
    if (!*id) return Error::plain("no run");
    return **id;
  };
  return {
      {"SendAdmitsItsRun", "SELECT COUNT(*) FROM session_run_checkpoints WHERE session_id = 's2'",
       [](db::Connection& c) -> Status {
         return outcome(run_store::admit_run(c, admission("s2", "u2"), true));
       }},
      {"StopClosesUnsentAndPausesTheQueue",
       "SELECT group_concat(phase) || '/' || (SELECT queue_paused FROM sessions WHERE id = 's1') "
       "FROM session_run_checkpoints",
       [run_id](db::Connection& c) -> Status {
         auto id = run_id(c);
         if (!id) return std::move(id).error();
         return outcome(run_store::pause_queue_after_stop(c, "s1", *id, true));
       }},
      {"RunTransition", "SELECT revision FROM session_run_checkpoints",
       [run_id](db::Connection& c) -> Status {
         auto id = run_id(c);
         if (!id) return std::move(id).error();
         auto output = [](run_store::RunCheckpoint& run) -> Status {
           run.has_output = true;
           return {};
         };
         return outcome(run_store::transition_run(c, {}, *id, run_store::RunGuard::none(), output));
       }},
      {"QueuePause", "SELECT queue_paused FROM sessions WHERE id = 's1'",
       [](db::Connection& c) -> Status {
         auto queue = db::read_queue_snapshot(c, "s1");
         if (!queue) return std::move(queue).error();
         return outcome(session_queue::set_queue_paused(c, "s1", queue->revision, true));
       }},
      {"BackgroundResult", "SELECT COUNT(*) FROM messages",
       [](db::Connection& c) -> Status {
         auto m = background_results::parse_background_result(
             "s1", json{{"v", 1},
                        {"id", "6f1c2d3e-4b5a-4c7d-8e9f-0a1b2c3d4e5f"},
                        {"text", "done"},
                        {"failed", false},
                        {"occurredAtMs", 1765954800000}});
         if (!m) return std::move(m).error();
         return background_results::save_background_result(c, *m);
       }},
      {"TraceRows", "SELECT COUNT(*) FROM session_trace_events",
       [](db::Connection& c) -> Status {
         std::vector<PreparedTraceRow> rows;
         rows.push_back(prepare_trace_row(TraceRecord::native_observed("s1", "k1", "lock_test", 1)));
         return outcome(insert_trace_rows(c, std::move(rows)));
       }},
      {"SessionModelSelection", "SELECT model FROM sessions WHERE id = 's1'",
       [](db::Connection& c) -> Status {
         auto binding = endpoints::load_stored_binding(c, "s1");
         if (!binding) return std::move(binding).error();
         return endpoints::store_session_selection(c, "s1", *binding, "e2", "m2", nullptr);
       }},
      {"SessionPin", "SELECT pinned FROM sessions WHERE id = 's1'",
       [](db::Connection& c) -> Status {
         return outcome(db::toggle_session_pin(c, "s1"));
       }},
  };
}

class WriteLockTest : public test::DbTest, public ::testing::WithParamInterface<std::size_t> {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    if (HasFatalFailure()) return;
    for (const char* id : {"1", "2"}) {
      add_session(std::string("s") + id, "2024-01-01 00:00:00", "2024-01-01 00:00:00");
      sql(std::string("INSERT INTO messages (id, session_id, role, content) VALUES ('u") + id + "', 's" + id +
          "', 'user', 'text')");
    }
    auto admitted = await(run_store::admit_run(db, admission("s1", "u1"), true));
    ASSERT_TRUE(admitted.ok()) << admitted.error().text();

    DatabaseOptions quick;
    quick.credentials = test::test_codec();
    quick.busy_timeout_ms = 50;
    auto opened = await(Database::open_file(db->path(), std::move(quick)));
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    impatient_ = std::move(*opened);
  }

  std::shared_ptr<Database> impatient_;
};

TEST_P(WriteLockTest, WaitsForTheLockAndFailsCleanlyWhenItOutlastsTheTimeout) {
  const Writer w = writers().at(GetParam());
  const std::string state = std::string("SELECT CAST((") + w.state_sql + ") AS TEXT)";
  const std::string before = sql_text(state);

  // Held past a short time-out: SQLite's busy error, nothing written.
  {
    test::WriteLock lock(db->path());
    Status refused = await(impatient_->run(w.write));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().text(), "database is locked");
  }
  EXPECT_EQ(sql_text(state), before);

  // Released within the time-out: the writer was waiting, not failed, and then writes.
  test::WriteLock lock(db->path());
  auto waiting = spawn(rt.executor(), db->run(w.write));
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(waiting.is_finished());
  lock.release();
  Status written = await(waiting.join());
  ASSERT_TRUE(written.ok()) << written.error().text();
  EXPECT_NE(sql_text(state), before);
}

INSTANTIATE_TEST_SUITE_P(Writers, WriteLockTest, ::testing::Range<std::size_t>(0, writers().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                           return std::string(writers().at(info.param).name);
                         });

}  // namespace write_lock_test
}  // namespace corvane::services

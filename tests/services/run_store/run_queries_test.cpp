// Listings across runs and compaction maintenance, steering views, compaction fencing and the
// recovery mark of an interrupted run.
#include "services/run_store/run_queries.h"

#include <limits>

#include "core/json_strict.h"
#include "services/run_store/run_store.h"
#include "services/run_store/run_test_util.h"

namespace corvane::services::run_store {
namespace {

// Builds the checkpoint_json text of one compaction operation. The arguments are spliced in
// unescaped, so they must not contain quotes or backslashes. Session s1 and instance 7 are fixed
// and match the columns that add_operation writes. The default generation of 1 fits the first row
// added to an empty table, which is what the tests that rewrite a row by hand rely on.
std::string operation_json(const std::string& op, const std::string& run_id, std::uint64_t rev,
                           const std::string& status, const std::string& installation,
                           bool fenced, std::int64_t generation = 1) {
  return R"({"operationId":")" + op + R"(","sessionId":"s1","instanceId":"7","runId":")" + run_id +
         R"(","generation":)" + std::to_string(generation) + R"(,"sourceSequence":4,"revision":)" + std::to_string(rev) +
         R"(,"mode":"auto","status":")" + status + R"(","installation":")" + installation +
         R"(","startedAt":null,"observedAt":"2024-01-01T00:00:00+00:00","beforeTokens":null,)"
         R"("afterTokens":null,"fenced":)" +
         (fenced ? "true" : "false") + R"(,"protocolAnomaly":false})";
}

class RunQueriesTest : public RunDbTest {
 protected:
  // A fatal assertion in the base SetUp only returns from that function, so the check stops this
  // one from adding sessions to a database that may not be open.
  void SetUp() override {
    RunDbTest::SetUp();
    if (HasFatalFailure()) return;
    for (const char* s : {"s1", "s2", "s3"}) add_session(s, "2024-01-01 00:00:00", "2024-01-01");
  }

  static RunCheckpoint run(const std::string& id, const std::string& session, RunPhase phase) {
    RunCheckpoint r;
    r.run_id = id;
    r.session_id = session;
    r.input_id = "in-" + id;
    r.endpoint_id = "e1";
    r.admission_model_id = "m1";
    r.model_id = "m1";
    r.phase = phase;
    return r;
  }
  // The initializer is positional, so it depends on the field order of RunLeg. Only the dispatched
  // flag varies between test legs.
  static RunLeg leg(bool dispatched) {
    return RunLeg{new_record_id(), std::nullopt, "inst",       "m1", false,
                  dispatched,      std::nullopt, std::nullopt, 0};
  }

  // Hides the base insert and then overwrites created_at, so a test can choose an admission time
  // that differs from the order of insertion.
  void insert(const RunCheckpoint& r, const std::string& created) {
    RunDbTest::insert(r);
    if (HasFatalFailure()) return;
    sql("UPDATE session_run_checkpoints SET created_at='" + created + "' WHERE run_id='" +
        r.run_id + "'");
  }

  // Writes the same revision and generation to the columns and to the JSON, so the row starts out
  // consistent. Tests that need a mismatch update the row afterwards.
  void add_operation(const std::string& op, const std::string& run_id, std::uint64_t rev,
                     const std::string& status, const std::string& installation,
                     bool fenced = false) {
    // Counting the existing rows gives each new operation its own generation: the first gets 1,
    // the fifth gets 5.
    const std::int64_t generation = sql_i64("SELECT COUNT(*)+1 FROM session_compaction_operations");
    sql("INSERT INTO session_compaction_operations(operation_id,session_id,instance_id,"
        "generation,revision,checkpoint_json) VALUES('" +
        op + "','s1','7'," + std::to_string(generation) + "," + std::to_string(rev) + ",'" +
        operation_json(op, run_id, rev, status, installation, fenced, generation) + "')");
  }
  // Uses EXPECT because a fatal assertion cannot be used in a function that returns a value. On a
  // parse failure the caller gets a null JSON value.
  nlohmann::json operation(const std::string& op) {
    auto parsed = parse_json_strict(
        sql_text("SELECT checkpoint_json FROM session_compaction_operations WHERE operation_id='" +
                 op + "'"));
    EXPECT_TRUE(parsed.ok());
    return parsed.ok() ? *parsed : nlohmann::json();
  }
  // Reads the revision column, not the copy inside the JSON, so a test can check that both moved
  // together.
  std::int64_t operation_revision(const std::string& op) {
    return sql_i64("SELECT revision FROM session_compaction_operations WHERE operation_id='" + op +
                   "'");
  }

  // Runs the mark on a copy inside the database call and assigns it back only on success. After an
  // error the caller's record therefore still holds its earlier values.
  Status mark(RunCheckpoint& record) {
    auto marked = await(db->run([record](db::Connection& c) -> Result<RunCheckpoint> {
      RunCheckpoint copy = record;
      if (Status s = mark_run_interrupted(c, copy); !s) return std::move(s).error();
      return copy;
    }));
    if (!marked) return std::move(marked).error();
    record = *marked;
    return {};
  }
};

// Rows go in as late, closed, early, prep, but their times are March 1, January 1, February 1 and
// February 15. The expected list follows the times and leaves out the closed run, although it is
// the oldest.
TEST_F(RunQueriesTest, OpenRunsInAdmissionOrder) {
  insert(run("late", "s1", RunPhase::running), "2024-03-01 00:00:00");
  insert(run("closed", "s2", RunPhase::closed), "2024-01-01 00:00:00");
  insert(run("early", "s2", RunPhase::finalizing), "2024-02-01 00:00:00");
  insert(run("prep", "s3", RunPhase::preparing), "2024-02-15 00:00:00");
  auto open = await(list_open_runs(db));
  ASSERT_TRUE(open.ok()) << open.error().text();
  std::vector<std::string> ids;
  for (const auto& r : *open) ids.push_back(r.run_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"early", "prep", "late"}));

  // One unreadable checkpoint makes the whole listing fail; the run is not silently skipped.
  sql("UPDATE session_run_checkpoints SET checkpoint_json='{' WHERE run_id='prep'");
  EXPECT_EQ(await(list_open_runs(db)).error().text(), "RUN_CHECKPOINT_INVALID: 执行记录不可读取");
}

// Each operation covers one rule. Unfinished ones become interrupted, while a succeeded status
// stays. A pending installation becomes unverified, while installed stays. Each change raises the
// revision by one, for example 4 to 5 for "unknown". An operation already fenced, or one that
// belongs to another run, is not touched.
TEST_F(RunQueriesTest, FencingTheCompactionsOfOneRun) {
  insert(run("r1", "s1", RunPhase::running), "2024-01-01 00:00:00");
  add_operation("running", "r1", 1, "running", "pending");
  add_operation("unknown", "r1", 4, "unknown", "installed");
  add_operation("done", "r1", 2, "succeeded", "pending");
  add_operation("fenced", "r1", 5, "running", "pending", true);
  add_operation("other", "r-other", 1, "running", "pending");

  Status s = await(db->run([](db::Connection& c) { return fence_run_compactions(c, "r1"); }));
  ASSERT_TRUE(s.ok()) << s.error().text();
  struct Expect {
    const char* op;
    std::int64_t revision;
    const char* status;
    const char* installation;
    bool fenced;
  };
  for (const Expect& e : std::vector<Expect>{{"running", 2, "interrupted", "unverified", true},
                                             {"unknown", 5, "interrupted", "installed", true},
                                             {"done", 3, "succeeded", "unverified", true},
                                             {"fenced", 5, "running", "pending", true},
                                             {"other", 1, "running", "pending", false}}) {
    SCOPED_TRACE(e.op);
    const nlohmann::json op = operation(e.op);
    // The column and the JSON must carry the same new revision, since fencing refuses a row where
    // they differ.
    EXPECT_EQ(operation_revision(e.op), e.revision);
    EXPECT_EQ(op["revision"], e.revision);
    EXPECT_EQ(op["status"], e.status);
    EXPECT_EQ(op["installation"], e.installation);
    EXPECT_EQ(op["fenced"], e.fenced);
  }
  // A fenced operation gets a new observation time, while one that was already fenced keeps its
  // old time, which shows that it was not rewritten.
  EXPECT_NE(operation("running")["observedAt"], "2024-01-01T00:00:00+00:00");
  EXPECT_EQ(operation("fenced")["observedAt"], "2024-01-01T00:00:00+00:00");
}

TEST_F(RunQueriesTest, FencingRefusals) {
  // The largest signed 64-bit value, so adding one for the fence cannot be represented. The
  // refusal must leave the stored revision as it was.
  const std::uint64_t top = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  add_operation("op", "r1", top, "running", "pending");
  // Returns an empty string on success, so an unexpected success shows up as a text mismatch.
  auto fence = [&] {
    Status s = await(db->run([](db::Connection& c) { return fence_run_compactions(c, "r1"); }));
    return s.ok() ? std::string() : s.error().text();
  };
  EXPECT_EQ(fence(), "COMPACTION_REVISION_OVERFLOW");
  EXPECT_EQ(operation_revision("op"), static_cast<std::int64_t>(top));

  // The table holds a single row, so no WHERE is needed. The column says 3 and the JSON says 2,
  // while the identity and generation still agree, which leaves the revision as the only mismatch.
  sql("UPDATE session_compaction_operations SET revision=3,checkpoint_json='" +
      operation_json("op", "r1", 2, "running", "pending", false) + "'");
  EXPECT_EQ(fence(), "COMPACTION_CHECKPOINT_INVALID: 压缩身份或版本不一致");
}

TEST_F(RunQueriesTest, RecoveryMarkTable) {
  add_session("s4", "2024-01-01 00:00:00", "2024-01-01");
  struct Case {
    const char* name;
    RunPhase phase;
    std::vector<RunLeg> legs;
    bool terminal;
    bool result_saved;  // the reserved result message is stored
    RunPhase expected_phase;
    std::optional<std::string> expected_reason;
  };
  // The reason depends on how far the run got. With no terminal, one dispatched leg is enough to
  // change it from not dispatched to instance exited. With a terminal, the results count as not
  // saved, unless the run is finalizing and its result message is stored; only then does it close,
  // with no reason.
  const std::vector<Case> cases = {
      {"preparing, nothing sent",
       RunPhase::preparing,
       {},
       false,
       false,
       RunPhase::preparing,
       std::string(kIncompleteNotDispatched)},
      {"running, leg not sent",
       RunPhase::running,
       {leg(false)},
       false,
       false,
       RunPhase::running,
       std::string(kIncompleteNotDispatched)},
      {"running, leg sent",
       RunPhase::running,
       {leg(false), leg(true)},
       false,
       false,
       RunPhase::running,
       std::string(kIncompleteInstanceExited)},
      {"running with a terminal",
       RunPhase::running,
       {leg(true)},
       true,
       false,
       RunPhase::running,
       std::string(kIncompleteResultsNotSaved)},
      {"finalizing, results missing",
       RunPhase::finalizing,
       {leg(true)},
       true,
       false,
       RunPhase::finalizing,
       std::string(kIncompleteResultsNotSaved)},
      {"finalizing, results stored",
       RunPhase::finalizing,
       {leg(true)},
       true,
       true,
       RunPhase::closed,
       std::nullopt},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Numbered ids keep the message ids distinct, so the message stored for r6 cannot satisfy an
    // earlier case.
    const std::string id = "r" + std::to_string(++n);
    RunCheckpoint r = run(id, "s4", c.phase);
    r.legs = c.legs;
    // The compaction blocker must be dropped by the mark and the question blocker must survive it,
    // even when the run closes.
    r.blockers = {RunBlockerKind::compaction, RunBlockerKind::question};
    r.retry_offer = true;
    // The id is reserved in every case, but a messages row exists only where result_saved is set.
    // That difference separates the two finalizing cases.
    r.result_message_ids = {"msg-" + id};
    if (c.terminal) r.terminal = RunTerminal{new_record_id(), RunTerminalReason::completed};
    if (c.result_saved) {
      sql("INSERT INTO messages (id, session_id, role, content) VALUES ('msg-" + id +
          "','s4','assistant','x')");
    }
    Status s = mark(r);
    ASSERT_TRUE(s.ok()) << s.error().text();
    EXPECT_TRUE(r.recovery_pending);
    EXPECT_EQ(r.blockers, (std::set<RunBlockerKind>{RunBlockerKind::question}));
    EXPECT_EQ(r.phase, c.expected_phase);
    EXPECT_EQ(r.incomplete_reason, c.expected_reason);
    // Closing withdraws the retry offer and ends every leg; a run that stays open keeps both as
    // they were.
    EXPECT_EQ(r.retry_offer, c.expected_phase != RunPhase::closed);
    for (const RunLeg& l : r.legs) EXPECT_EQ(l.ended, c.expected_phase == RunPhase::closed);
  }
}

// With no reserved result ids there is nothing left to wait for, so a finalizing run with a
// terminal closes at once, even when the terminal reason is an error.
TEST_F(RunQueriesTest, RecoveryMarkFencesAndCountsAnEmptyResultListAsStored) {
  RunCheckpoint r = run("r1", "s1", RunPhase::finalizing);
  r.terminal = RunTerminal{new_record_id(), RunTerminalReason::error};
  insert(r, "2024-01-01 00:00:00");
  add_operation("op", "r1", 1, "running", "pending");
  ASSERT_TRUE(mark(r).ok());
  EXPECT_EQ(r.phase, RunPhase::closed);
  EXPECT_EQ(operation("op")["fenced"], true);

  // A fencing failure fails the mark, and the record is left as it was.
  sql("UPDATE session_compaction_operations SET revision=9,checkpoint_json='" +
      operation_json("op", "r1", 8, "running", "pending", false) + "'");
  // Reuses the id r1 so that the mark reaches the operation rewritten above. That operation is
  // stored as unfenced again, because a fenced one would be passed over.
  RunCheckpoint again = run("r1", "s1", RunPhase::running);
  EXPECT_EQ(mark(again).error().text(), "COMPACTION_CHECKPOINT_INVALID: 压缩身份或版本不一致");
  EXPECT_FALSE(again.recovery_pending);
}

// Views come back in the order of the requested ids, here r2 before r1, and a closed run is still
// returned. Inputs are grouped by run: b and c under r2, a under r1.
TEST_F(RunQueriesTest, SteeringViewsOfRuns) {
  insert(run("r1", "s1", RunPhase::running), "2024-01-01 00:00:00");
  insert(run("r2", "s2", RunPhase::closed), "2024-01-01 00:00:00");
  auto steering = [&](const std::string& input, const std::string& session,
                      const std::string& run_id) {
    sql("INSERT INTO session_inputs(input_id,session_id,status,run_id,draft_json,purpose) "
        "VALUES('" +
        input + "','" + session + "','pending','" + run_id + "','{\"inputId\":\"" + input +
        "\",\"sessionId\":\"" + session + "\",\"content\":\"c\",\"config\":{}}','steering')");
  };
  steering("a", "s1", "r1");
  steering("b", "s2", "r2");
  steering("c", "s2", "r2");
  auto views = await(load_run_steering_views(db, {"r2", "r1"}));
  ASSERT_TRUE(views.ok()) << views.error().text();
  ASSERT_EQ(views->size(), 2u);
  EXPECT_EQ((*views)[0].run.run_id, "r2");
  EXPECT_EQ((*views)[0].inputs.size(), 2u);
  EXPECT_EQ((*views)[1].inputs.size(), 1u);
  // One unknown id fails the whole request, even though r1 exists.
  EXPECT_EQ(await(load_run_steering_views(db, {"r1", "gone"})).error().text(),
            "RUN_NOT_FOUND: 执行记录不存在");
}

}  // namespace
}  // namespace corvane::services::run_store

// The closing trace rows of runs that recovery closed, written from the stored run alone.
#include "services/trace_store/closed_run_projection.h"

#include "services/db/db_test_util.h"
#include "services/run_store/run_store.h"

namespace corvane::services {
namespace {

using nlohmann::json;
using run_store::RunCheckpoint;
using run_store::RunPhase;
using run_store::RunTerminalReason;
using services::test::DbTest;

// Fixture with two sessions. The helpers put runs, turn starts and messages straight into the
// tables, so the projection is tested on stored rows without a trace recorder. The two sessions
// let a test ask for a run under the wrong one.
class ClosedRunProjectionTest : public DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    if (HasFatalFailure()) return;
    add_session("s1", "2024-01-01 00:00:00", "2024-01-01 00:00:00");
    add_session("s2", "2024-01-01 00:00:00", "2024-01-01 00:00:00");
  }

  // Builds a run of s1 in memory only; insert() stores it. The input id and the terminal event id
  // are derived from the run id, so "r1" gives "in-r1" and "ev-r1", and the expected source keys
  // can be spelled out. Tests that need an open or incomplete run change the result before
  // inserting it.
  static RunCheckpoint closed_run(std::string id, RunTerminalReason reason) {
    RunCheckpoint r;
    r.run_id = std::move(id);
    r.session_id = "s1";
    r.input_id = "in-" + r.run_id;
    r.endpoint_id = "e1";
    r.admission_model_id = "m1";
    r.model_id = "m1";
    r.phase = RunPhase::closed;
    r.recovery_pending = true;
    r.terminal = run_store::RunTerminal{"ev-" + r.run_id, reason};
    return r;
  }

  // A failed ASSERT leaves only this helper, not the calling test, which runs on and shows further
  // failures after the first one.
  void insert(const RunCheckpoint& r) {
    Status s = await(db->run([r](db::Connection& c) { return run_store::insert_run_checkpoint(c, r); }));
    ASSERT_TRUE(s.ok()) << s.error().text();
  }

  // The turn is tied to the run by turn_id, which holds the run id. Instance inst-7 and turn
  // number 3 appear in no run field here, so a closing row that shows them must have taken them
  // from this row.
  void add_turn_start(const std::string& session, const std::string& run_id) {
    sql("INSERT INTO session_trace_events (session_id, source_key, runtime_instance_id, "
        "event_type, occurred_at_ms, time_source, turn_id, turn_no, summary_json) VALUES ('" +
        session + "', 'start:" + run_id + "', 'inst-7', 'turn/start', 1, 'native_observed', '" +
        run_id + "', 3, '{}')");
  }

  // A null model or blocks pointer becomes SQL NULL, not an empty string. The values are pasted
  // between single quotes without escaping, so they must not contain a quote themselves.
  void add_message(const std::string& id, const std::string& content, const char* model,
                   const char* blocks, const std::string& created) {
    sql(std::string("INSERT INTO messages (id, session_id, role, content, tokens_used, created_at, "
                    "model, blocks) VALUES ('") +
        id + "', 's1', 'assistant', '" + content + "', 0, '" + created + "', " +
        (model ? std::string("'") + model + "'" : "NULL") + ", " +
        (blocks ? std::string("'") + blocks + "'" : "NULL") + ")");
  }

  // Passes 1234 as the time, which the closing row must show. The ids are captured by value
  // because the lambda runs on the database thread.
  Result<std::vector<TraceEvent>> project(const std::string& session, const std::string& run) {
    return await(db->run([session, run](db::Connection& c) {
      return project_closed_run(c, session, run, 1234);
    }));
  }

  std::int64_t rows() { return sql_i64("SELECT count(*) FROM session_trace_events"); }
};

TEST_F(ClosedRunProjectionTest, TerminalReasonsGiveTheirTraceStatus) {
  // Each pair is the stored reason and the trace status expected for it. Only completed keeps its
  // own name; a lost connection gives outcome_unknown, while a request that was not sent is a
  // plain failure. The reason interrupted_incomplete is covered by the partial output test below.
  const std::vector<std::pair<RunTerminalReason, std::string>> cases = {
      {RunTerminalReason::completed, "completed"},
      {RunTerminalReason::cancelled, "interrupted"},
      {RunTerminalReason::refused, "interrupted"},
      {RunTerminalReason::max_tokens, "interrupted"},
      {RunTerminalReason::error, "failed"},
      {RunTerminalReason::disconnected, "outcome_unknown"},
      {RunTerminalReason::not_sent, "failed"},
  };
  int n = 0;
  for (const auto& [reason, status] : cases) {
    const std::string id = "r" + std::to_string(n++);
    auto run = closed_run(id, reason);
    // Only one run of a session may be open; closed ones may share it.
    insert(run);
    // Needed for anything to be written: a closed run without a turn/start row projects to
    // nothing, as the next test shows.
    add_turn_start("s1", id);
    auto written = project("s1", id);
    ASSERT_TRUE(written.ok()) << written.error().text();
    // The run lists no result messages, so the closing row stands alone.
    ASSERT_EQ(written->size(), 1u) << id;
    const auto& end = written->front();
    EXPECT_EQ(end.event_type, "turn/end");
    EXPECT_EQ(end.status, status);
    EXPECT_EQ(end.turn_id, id);
    EXPECT_EQ(end.turn_no, 3);
    EXPECT_EQ(end.runtime_instance_id, "inst-7");
    EXPECT_EQ(end.occurred_at_ms, 1234);
    EXPECT_EQ(end.summary, json({{"reason", "durable_run_recovery"},
                                 {"source", "corvane_runtime_repair"}}));
    // The event carries no source key, so it is read from the table. The first case gives
    // run:r0:terminal:ev-r0.
    EXPECT_EQ(sql_text("SELECT source_key FROM session_trace_events WHERE seq=" +
                       std::to_string(end.seq)),
              "run:" + id + ":terminal:ev-" + id);
    // No leg carries a process group: no payload.
    EXPECT_EQ(sql_i64("SELECT payload_json IS NULL FROM session_trace_events WHERE seq=" +
                      std::to_string(end.seq)),
              1);
  }
}

TEST_F(ClosedRunProjectionTest, NothingIsWrittenForRunsThatCannotBeProjected) {
  // Each of the three runs lacks one thing the projection needs: the first is not closed, the
  // second is closed without a terminal record, the third has no turn/start row. None of these is
  // an error; the result is an empty list.
  auto open = closed_run("open", RunTerminalReason::completed);
  open.phase = RunPhase::running;
  open.terminal.reset();
  insert(open);
  add_turn_start("s1", "open");

  auto no_terminal = closed_run("no-terminal", RunTerminalReason::completed);
  no_terminal.terminal.reset();
  insert(no_terminal);
  add_turn_start("s1", "no-terminal");

  insert(closed_run("no-start", RunTerminalReason::completed));
  const auto before = rows();

  for (const char* id : {"open", "no-terminal", "no-start"}) {
    auto written = project("s1", id);
    ASSERT_TRUE(written.ok()) << id << ": " << written.error().text();
    EXPECT_TRUE(written->empty()) << id;
  }
  EXPECT_EQ(rows(), before);

  // Asking under the wrong session is an error and not an empty result, even though this run would
  // project to nothing under its own session.
  auto other = project("s2", "no-start");
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().text(), "RUN_TRACE_SESSION_MISMATCH");
  auto missing = project("s1", "nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code, "RUN_NOT_FOUND");
  EXPECT_EQ(rows(), before);
}

TEST_F(ClosedRunProjectionTest, InterruptedRunKeepsItsSurvivingPartialOutputAndIsIdempotent) {
  auto run = closed_run("r1", RunTerminalReason::interrupted_incomplete);
  // m-gone is never inserted and must be skipped without failing the rest. The other two are
  // listed late before early, while the rows are expected early first, so the output does not
  // follow the order of this list.
  run.result_message_ids = {"m-gone", "m-late", "m-early"};
  run_store::RunLeg with_group;
  with_group.leg_id = "leg-1";
  with_group.instance_id = "inst-7";
  with_group.model_id = "m1";
  // Only leg-1 keeps a process group; the copy made for leg-2 has it removed, so that leg must not
  // appear among the execution owners.
  with_group.unix_process_group = run_store::UnixProcessGroup{4242, "boot-a", 99};
  run_store::RunLeg without_group = with_group;
  without_group.leg_id = "leg-2";
  without_group.unix_process_group.reset();
  run.legs = {with_group, without_group};
  insert(run);
  add_turn_start("s1", "r1");

  // 250 characters, each two bytes: the preview keeps 200 whole characters.
  std::string long_text;
  for (int i = 0; i < 250; ++i) long_text += "é";
  add_message("m-early", long_text, nullptr, nullptr, "2024-01-01 00:00:01");
  add_message("m-late", "short", "claude-x", "[{\"type\":\"text\"}]", "2024-01-01 00:00:02");
  // Same session and role, but its id is not in the run's list, so it must not be projected.
  add_message("m-other", "not this run", nullptr, nullptr, "2024-01-01 00:00:03");

  auto written = project("s1", "r1");
  ASSERT_TRUE(written.ok()) << written.error().text();
  // Two surviving messages and the closing row, in that order.
  ASSERT_EQ(written->size(), 3u);
  EXPECT_EQ((*written)[0].event_type, "context/message");
  EXPECT_EQ((*written)[1].event_type, "context/message");
  EXPECT_EQ((*written)[2].event_type, "turn/end");
  EXPECT_LT((*written)[1].seq, (*written)[2].seq);
  EXPECT_EQ((*written)[2].status, "interrupted");

  const auto& early = (*written)[0].summary;
  EXPECT_EQ(early["messageId"], "m-early");
  EXPECT_EQ(early["model"], nullptr);
  // 200 characters of two bytes each make 400 bytes. A cut at 200 bytes would give half of that,
  // and one in the middle of a character would leave invalid UTF-8. The payload below still holds
  // the full 500 bytes.
  EXPECT_EQ(early["preview"].get<std::string>().size(), 400u);
  EXPECT_EQ(early["incomplete"], true);
  EXPECT_EQ(early["contextSource"], "recovered_partial_output");
  EXPECT_EQ((*written)[1].summary["model"], "claude-x");
  EXPECT_EQ((*written)[0].status, "interrupted");

  auto payload = [&](std::int64_t seq) {
    return json::parse(sql_text("SELECT payload_json FROM session_trace_events WHERE seq=" +
                                std::to_string(seq)));
  };
  EXPECT_EQ(payload((*written)[0].seq)["blocks"], nullptr);
  EXPECT_EQ(payload((*written)[0].seq)["text"], long_text);
  // The blocks column holds JSON as text; the payload must carry it parsed, as an array and not as
  // a string.
  EXPECT_EQ(payload((*written)[1].seq)["blocks"], json::parse(R"([{"type":"text"}])"));
  const json owners = payload((*written)[2].seq)["executionOwners"];
  ASSERT_EQ(owners.size(), 1u);
  EXPECT_EQ(owners[0]["legId"], "leg-1");
  EXPECT_EQ(owners[0]["unixProcessGroup"]["pgid"], 4242);

  const auto before = rows();
  // The second call meets the source keys of the first. The result lists only rows written by that
  // call, so it is empty and not the three old rows again.
  auto again = project("s1", "r1");
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_TRUE(again->empty());
  EXPECT_EQ(rows(), before);
}

TEST_F(ClosedRunProjectionTest, TerminalOutcomeLookup) {
  insert(closed_run("r1", RunTerminalReason::disconnected));
  // Looks up in s1 only. No run id and an unknown run id both give the kind nothing, unlike
  // project(), which answers an unknown run with RUN_NOT_FOUND.
  auto lookup = [&](std::optional<std::string> id) {
    return await(db->run([id](db::Connection& c) { return closed_run_terminal_outcome(c, "s1", id); }));
  };
  auto none = lookup(std::nullopt);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->kind, ClosedRunOutcome::Kind::nothing);
  auto unknown = lookup("nope");
  ASSERT_TRUE(unknown.ok());
  EXPECT_EQ(unknown->kind, ClosedRunOutcome::Kind::nothing);
  auto found = lookup("r1");
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found->kind, ClosedRunOutcome::Kind::terminal);
  // This is the key the projection gives its closing row. Since a session holds a source key once,
  // a repair that uses this outcome and a projection of the same run cannot both add a turn/end.
  EXPECT_EQ(found->source_key, "run:r1:terminal:ev-r1");
  EXPECT_EQ(found->status, "outcome_unknown");

  // A database that has no run-store table yet (the start-up repair may run first).
  sql("DROP TABLE session_run_checkpoints");
  auto without_table = lookup("r1");
  ASSERT_TRUE(without_table.ok()) << without_table.error().text();
  EXPECT_EQ(without_table->kind, ClosedRunOutcome::Kind::nothing);
}

}  // namespace
}  // namespace corvane::services

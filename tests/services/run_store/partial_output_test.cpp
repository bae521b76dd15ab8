// Keeping the partial answer of a run that recovery closed as incomplete.
#include "services/run_store/partial_output.h"

#include "services/run_store/run_store.h"
#include "services/run_store/run_test_util.h"

namespace corvane::services::run_store {
namespace {

using nlohmann::json;

// Checks how the answer a window still shows for an interrupted run becomes a stored assistant
// message that is plainly marked incomplete. The first tests call the pure conversion alone; the
// fixture tests then save through the database under a run lease. A save needs a closed run that
// ended as interrupted_incomplete and is still under recovery, plus a message carrying the run's
// single reserved id. Success writes one message row and drops the copied turn events, while a
// refusal leaves the run, the messages and the events as they were.
constexpr const char* kNotAllowed =
    "RUN_RECOVERY_OUTPUT_NOT_ALLOWED: 仅能保留已核实退出的不完整回合输出";

// Fills the fields with values the conversion must not trust: content, 812 tokens, a different
// model, duration, timing and usage. If one of them leaked into the result, the expectations on
// the kept message would fail. The id, session, role and created_at are meant to pass through.
Message window_message(std::string id, std::string session, json blocks) {
  Message m;
  m.id = std::move(id);
  m.session_id = std::move(session);
  m.role = "assistant";
  m.content = "whatever the window showed";
  m.tokens_used = 812;
  m.created_at = "2024-01-01T00:00:05+00:00";
  m.model = "window-model";
  m.duration_ms = 4000;
  // An empty timing still counts as present, so the later check that timing is gone has something
  // to detect.
  m.timing = MessageTiming{};
  m.usage = TokenUsage{10, 20, std::nullopt};
  m.blocks = std::move(blocks);
  return m;
}

// Whole block arrays are compared against this, so the appended notice must match in all three
// fields, not just in its message.
json notice() {
  return {{"type", "error"}, {"retryable", false}, {"message", kIncompleteResultNotice}};
}

TEST(PartialOutputMessage, MarksTheAnswerIncomplete) {
  // Content is joined from text blocks whose text is a string: "A" and "B" give "AB", while the
  // thinking block and the numeric 5 add nothing. The blocks themselves all stay, in the same
  // order.
  const json blocks = json::array({
      {{"type", "text"}, {"text", "A"}},
      {{"type", "tool_call"}, {"id", "t1"}, {"status", "running"}},
      {{"type", "tool_call"}, {"id", "t2"}, {"status", "pending"}},
      {{"type", "tool_call"}, {"id", "t3"}, {"status", "completed"}},
      {{"type", "thinking"}, {"text", "not content"}},
      {{"type", "text"}, {"text", 5}},
      {{"type", "text"}, {"text", "B"}},
  });
  auto kept = partial_output_message(window_message("m1", "s1", blocks), "run-model");
  ASSERT_TRUE(kept.ok()) << kept.error().text();
  EXPECT_EQ(kept->content, "AB");
  // Built from the input, so a block that is not edited here must come back untouched. Indexes 1
  // and 2 are the running and pending tool calls, which can no longer finish and become errors;
  // the completed one at index 3 keeps its status. The notice comes last.
  json expected = blocks;
  expected[1]["status"] = "error";
  expected[2]["status"] = "error";
  expected.push_back(notice());
  EXPECT_EQ(*kept->blocks, expected);
  EXPECT_EQ(kept->model, "run-model");
  EXPECT_EQ(kept->tokens_used, 0);
  EXPECT_FALSE(kept->duration_ms || kept->timing || kept->usage);
  EXPECT_EQ(kept->id, "m1");
  EXPECT_EQ(kept->session_id, "s1");
  EXPECT_EQ(kept->role, "assistant");
  EXPECT_EQ(kept->created_at, "2024-01-01T00:00:05+00:00");
}

TEST(PartialOutputMessage, NeedsAnArrayOfBlocks) {
  // An empty array is valid input: the turn simply had nothing to show, and the notice becomes its
  // sole block.
  auto empty = partial_output_message(window_message("m1", "s1", json::array()), "m");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->content, "");
  EXPECT_EQ(*empty->blocks, json::array({notice()}));

  for (const json& bad : {json(), json::object({{"type", "text"}}), json("text")}) {
    SCOPED_TRACE(bad.dump());
    Message m = window_message("m1", "s1", bad);
    // Absent blocks and a stored JSON null are different states of the optional field. The null
    // entry stands for absent blocks, so the field is cleared here.
    if (bad.is_null()) m.blocks.reset();
    auto r = partial_output_message(m, "m");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "RUN_PARTIAL_BLOCKS_REQUIRED");
  }
}

// Each test gets two sessions, so that rules which apply per session can be told apart from rules
// over the whole table.
class PartialOutputTest : public RunDbTest {
 protected:
  void SetUp() override {
    RunDbTest::SetUp();
    // A fatal assertion in the base SetUp returns from that function alone, so this one has to
    // stop by itself before it uses a database that may not be open.
    if (HasFatalFailure()) return;
    add_session("s1", "2024-01-01 00:00:00", "2024-01-01 00:00:00");
    add_session("s2", "2024-01-01 00:00:00", "2024-01-01 00:00:00");
  }

  // A local run of `session` that recovery closed as incomplete, its result never stored.
  static RunCheckpoint interrupted(std::string run_id = "r1", std::string session = "s1") {
    RunCheckpoint r;
    r.run_id = run_id;
    r.session_id = std::move(session);
    r.input_id = "in-" + run_id;
    r.endpoint_id = "e1";
    // The admission model differs from the run's current model on purpose: the stored message must
    // name m2, and m1 would reveal that the wrong field was read.
    r.admission_model_id = "m1";
    r.model_id = "m2";
    r.phase = RunPhase::closed;
    RunLeg leg;
    leg.leg_id = "leg-" + run_id;
    leg.instance_id = "inst-1";
    leg.model_id = "m2";
    leg.dispatched = true;
    leg.ended = true;
    r.legs.push_back(leg);
    // Exactly one id is reserved, derived from the run id: "r1" gives "msg-r1". The save accepts
    // no other message id for this run.
    r.result_message_ids = {"msg-" + run_id};
    r.terminal = RunTerminal{"t-" + run_id, RunTerminalReason::interrupted_incomplete};
    // Together with the closed phase and the interrupted_incomplete terminal, this flag makes the
    // run eligible. The refusal table breaks these conditions in turn.
    r.recovery_pending = true;
    r.incomplete_reason = "运行实例已退出，执行结果需要核对";
    return r;
  }
  static Message partial(const RunCheckpoint& r) {
    // front() on an empty vector is undefined, hence the fallback id for a run that reserves
    // nothing.
    return window_message(r.result_message_ids.empty() ? "msg" : r.result_message_ids.front(),
                          r.session_id,
                          json::array({{{"type", "text"}, {"text", "half an answer"}}}));
  }

  // Folds success and failure into one string, so a single comparison checks both the outcome and
  // the exact error text.
  std::string keep(const RunLease& l, const Message& m) {
    Status s = await(save_run_partial_output(db, l, m));
    return s.ok() ? "ok" : s.error().text();
  }
  // The copy of the turn's events kept with the run before it was closed.
  void keep_turn_events(const std::string& run_id) {
    sql("INSERT INTO session_run_turn_events (run_id, events_json, complete, started_at_ms) "
        "VALUES ('" + run_id + "', '[]', 1, 0)");
  }
  std::string stored(const std::string& id, const std::string& column) {
    return sql_text("SELECT " + column + " FROM messages WHERE id='" + id + "'");
  }
};

TEST_F(PartialOutputTest, KeepsThePartialAnswerOnceAndLeavesTheRunAlone) {
  RunCheckpoint r = interrupted();
  insert(r);
  keep_turn_events(r.run_id);
  EXPECT_EQ(keep(lease_of(r), partial(r)), "ok");
  EXPECT_EQ(sql_i64("SELECT COUNT(*) FROM session_run_turn_events"), 0)
      << "the copy of the turn's events has served";
  EXPECT_EQ(stored("msg-r1", "content"), "half an answer");
  EXPECT_EQ(stored("msg-r1", "model"), "m2");
  EXPECT_EQ(sql_i64("SELECT tokens_used FROM messages WHERE id='msg-r1'"), 0);
  EXPECT_EQ(stored("msg-r1", "duration_ms"), "<null>");
  EXPECT_EQ(stored("msg-r1", "usage"), "<null>");
  EXPECT_EQ(stored("msg-r1", "role"), "assistant");
  const std::string blocks = stored("msg-r1", "blocks");
  EXPECT_NE(blocks.find(kIncompleteResultNotice), std::string::npos) << blocks;
  EXPECT_EQ(load("r1"), r) << "the run record is neither changed nor saved";

  // Asking again (the window retries after a lost answer) changes nothing, whatever it sends.
  Message other = partial(r);
  // The retry carries different blocks, so an overwrite would show in the content and a second
  // insert in the row count. The first stored answer wins and the call still reports success.
  other.blocks = json::array({{{"type", "text"}, {"text", "something else"}}});
  EXPECT_EQ(keep(lease_of(r), other), "ok");
  EXPECT_EQ(stored("msg-r1", "content"), "half an answer");
  EXPECT_EQ(sql_i64("SELECT COUNT(*) FROM messages WHERE session_id='s1'"), 1);
}

TEST_F(PartialOutputTest, RefusesAnythingButAVerifiedIncompleteTurn) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing. Each one edits the
    // run, lease or message before the run is inserted, so the database already holds the altered
    // record.
    void (*shape)(RunCheckpoint&, RunLease&, Message&);
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"stale lease", [](RunCheckpoint&, RunLease& l, Message&) { l.instance_id = "inst-0"; },
       "RUN_STALE_INSTANCE: 执行实例或传输段已更换"},
      {"gateway run", [](RunCheckpoint& r, RunLease&, Message&) { r.origin = RunOrigin::gateway; },
       "RUN_MESSAGE_MISMATCH"},
      {"message of another session",
       [](RunCheckpoint&, RunLease&, Message& m) { m.session_id = "s2"; }, "RUN_MESSAGE_MISMATCH"},
      {"user role", [](RunCheckpoint&, RunLease&, Message& m) { m.role = "user"; },
       "RUN_MESSAGE_MISMATCH"},
      {"not the reserved id", [](RunCheckpoint&, RunLease&, Message& m) { m.id = "msg-x"; },
       "RUN_MESSAGE_MISMATCH"},
      {"two reserved ids",
       [](RunCheckpoint& r, RunLease&, Message&) { r.result_message_ids.push_back("msg-2"); },
       "RUN_MESSAGE_MISMATCH"},
      {"no reserved id",
       [](RunCheckpoint& r, RunLease&, Message&) { r.result_message_ids.clear(); },
       "RUN_MESSAGE_MISMATCH"},
      {"closed as completed",
       [](RunCheckpoint& r, RunLease&, Message&) {
         r.recovery_pending = false;
         r.terminal->reason = RunTerminalReason::completed;
       },
       kNotAllowed},
      {"completed while under recovery",
       [](RunCheckpoint& r, RunLease&, Message&) {
         r.terminal->reason = RunTerminalReason::completed;
       },
       kNotAllowed},
      {"incomplete but recovery cleared",
       [](RunCheckpoint& r, RunLease&, Message&) { r.recovery_pending = false; }, kNotAllowed},
      {"not closed yet",
       [](RunCheckpoint& r, RunLease&, Message&) {
         // The terminal and the recovery mark stay as they were, so the refusal comes from the run
         // still being open.
         r.phase = RunPhase::finalizing;
         r.legs.back().ended = false;
       },
       kNotAllowed},
      {"blocks null", [](RunCheckpoint&, RunLease&, Message& m) { m.blocks.reset(); },
       "RUN_PARTIAL_BLOCKS_REQUIRED"},
      {"blocks an object", [](RunCheckpoint&, RunLease&, Message& m) { m.blocks = json::object(); },
       "RUN_PARTIAL_BLOCKS_REQUIRED"},
      {"hand-off block",
       [](RunCheckpoint&, RunLease&, Message& m) {
         // The block is added after valid text, yet the whole message is refused rather than
         // stored without it.
         m.blocks->push_back({{"type", "expert_handoff"}, {"reference", "broken"}});
       },
       "Expert 交接引用格式无效"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one database. A session and run of their own, such as "ps1" and "p1", keep
    // the counts below from picking up rows of earlier cases.
    const std::string session = "ps" + std::to_string(++n);
    add_session(session, "2024-01-01 00:00:00", "2024-01-01 00:00:00");
    RunCheckpoint r = interrupted("p" + std::to_string(n), session);
    // Lease and message are taken from the intact run before it is reshaped. Clearing the reserved
    // ids, for example, still leaves a message that names the id once reserved.
    RunLease l = lease_of(r);
    Message m = partial(r);
    c.shape(r, l, m);
    insert(r);
    keep_turn_events(r.run_id);
    EXPECT_EQ(keep(l, m), c.expected);
    EXPECT_EQ(sql_i64("SELECT COUNT(*) FROM messages WHERE session_id='" + session + "'"), 0);
    EXPECT_EQ(
        sql_i64("SELECT COUNT(*) FROM session_run_turn_events WHERE run_id='" + r.run_id + "'"), 1)
        << "a refusal keeps the turn's events for another try";
    EXPECT_EQ(load(r.run_id), r);
  }
}

TEST_F(PartialOutputTest, RefusedOnceTheUserWentOnInTheSession) {
  RunCheckpoint r = interrupted();
  insert(r);
  RunCheckpoint newer = interrupted("r2");
  // Undoes the closed state, leaving an open run that has not been sent, as when the user has
  // started another turn in s1.
  newer.phase = RunPhase::preparing;
  newer.legs.clear();
  newer.terminal.reset();
  newer.recovery_pending = false;
  insert(newer);
  EXPECT_EQ(keep(lease_of(r), partial(r)), "RUN_RECOVERY_OWNER_CHANGED");
  EXPECT_EQ(stored("msg-r1", "id"), "<none>");

  // A newer run of another session is no reason to refuse.
  RunCheckpoint elsewhere = interrupted("r3", "s2");
  insert(elsewhere);
  // Inserted after r3, so the latest run in the table belongs to s1. Keeping r3's answer in s2
  // still works, which shows that the comparison stays within one session.
  insert(interrupted("r4", "s1"));
  EXPECT_EQ(keep(lease_of(elsewhere), partial(elsewhere)), "ok");
}

}  // namespace
}  // namespace corvane::services::run_store

// The steering store on a real database file: registering an input (new, repeated, taken over
// from the queue) against the run's gate, the strict order of dispatch and acknowledgement with
// the leg it opens, the user's cancel and review, the settlement of a failed hand-over, an input
// the agent gave back to the queue, and a stop that leaves a dispatched input deliverable.
#include "services/session_queue/steering_store.h"

#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/json_write.h"
#include "services/db/database.h"
#include "services/db/session_store.h"
#include "services/run_store/run_inputs.h"
#include "services/run_store/run_test_util.h"

namespace corvane::services::run_store {
namespace steering_store_test {

constexpr const char* kA = "aaaaaaaa-0000-4000-8000-00000000000a";
constexpr const char* kB = "aaaaaaaa-0000-4000-8000-00000000000b";
constexpr const char* kQ = "aaaaaaaa-0000-4000-8000-0000000000cc";

QueueDraft draft(const std::string& id, const std::string& content = "more", const std::string& model = "m1") {
  return QueueDraft{id, "s1", content, std::nullopt, QueueConfig{"/p", "e1", model, false, "f"}};
}

class SteeringStoreTest : public RunDbTest {
 protected:
  void SetUp() override {
    RunDbTest::SetUp();
    if (HasFatalFailure()) return;
    add_session("s1", "2024-01-01 00:00:00", "2024-01-01 00:00:00");
    add_session("s2", "2024-01-01 00:00:00", "2024-01-01 00:00:00");
    insert(running());
  }

  static RunCheckpoint running(std::uint64_t last_step = 3) {
    RunCheckpoint r;
    r.run_id = "r1";
    r.session_id = "s1";
    r.input_id = "in-r1";
    r.endpoint_id = "e1";
    r.admission_model_id = "m1";
    r.model_id = "m1";
    r.phase = RunPhase::running;
    r.last_step_no = last_step;
    RunLeg leg;
    leg.leg_id = "leg-1";
    leg.instance_id = "inst";
    leg.model_id = "m1";
    leg.dispatched = true;
    r.legs.push_back(leg);
    return r;
  }
  // Saves `r` (same id) over the stored run.
  void replace(RunCheckpoint r) {
    const RunCheckpoint before = load();
    r.revision = before.revision;
    Status s = await(db->run([before, r](db::Connection& c) mutable { return save_run_checkpoint(c, before, r); }));
    ASSERT_TRUE(s.ok()) << s.error().text();
  }

  template <class F>
  auto with_db(F f) {
    return await(db->run([f](db::Connection& c) { return f(c); }));
  }
  Result<SteeringView> reg(const QueueDraft& d, std::optional<std::uint64_t> rev = std::nullopt) {
    auto stored = with_db([d, rev](db::Connection& c) { return register_steering_input(c, rev, "r1", d); });
    if (!stored) return std::move(stored).error();
    return **stored;
  }
  Result<std::optional<QueuedInput>> mark(const std::string& id, RunLease lease) {
    return with_db([id, lease](db::Connection& c) { return mark_steering_dispatched(c, lease, id); });
  }
  Result<std::optional<SteeringView>> ack(const std::string& id, RunLease lease) {
    return with_db([id, lease](db::Connection& c) { return acknowledge_steering_input(c, lease, "s1", id); });
  }
  Result<SteeringView> cancel(const std::string& id, std::uint64_t rev) {
    return with_db([id, rev](db::Connection& c) { return cancel_steering_input(c, "r1", "s1", id, rev); });
  }
  Result<SteeringView> review(const std::string& id, std::uint64_t rev) {
    return with_db([id, rev](db::Connection& c) { return review_steering_input(c, "r1", "s1", id, rev); });
  }
  RunLease lease() { return lease_of(load()); }

  // "status/dispatched/reviewed/revision/purpose" of one row.
  std::string row(const std::string& id) {
    return sql_text("SELECT status||'/'||dispatched||'/'||reviewed||'/'||revision||'/'||purpose FROM session_inputs "
                    "WHERE input_id='" + id + "'");
  }
  static std::string text_of(const Status& s) { return s.ok() ? "<ok>" : s.error().text(); }
  template <class T>
  static std::string text_of(const Result<T>& r) {
    return r.ok() ? "<ok>" : r.error().text();
  }
  // Every row of the table, to show a refusal changed nothing.
  std::string dump() {
    return sql_text("SELECT coalesce(group_concat(input_id||status||dispatched||reviewed||revision||purpose||"
                    "coalesce(run_id,'-')||sequence, ';'),'') FROM session_inputs") +
           sql_text("SELECT group_concat(revision||checkpoint_json, ';') FROM session_run_checkpoints") +
           sql_text("SELECT group_concat(queue_paused||coalesce(queue_pause_reason,'-')||queue_revision) FROM sessions") +
           sql_text("SELECT count(*)||'' FROM messages");
  }
};

TEST_F(SteeringStoreTest, RegistrationChecksTheRunTheDraftAndTheIdentity) {
  auto first = reg(draft(kA));
  ASSERT_TRUE(first.ok()) << first.error().text();
  ASSERT_EQ(first->inputs.size(), 1u);
  EXPECT_EQ(row(kA), "pending/0/0/0/steering");
  EXPECT_EQ(first->run.run_id, "r1");

  // The same request again answers the view and writes nothing; other content is refused.
  const std::string before = dump();
  EXPECT_TRUE(reg(draft(kA)).ok());
  EXPECT_EQ(dump(), before);
  EXPECT_EQ(text_of(reg(draft(kA, "other"))), "STEER_INPUT_CONFLICT: 输入身份已绑定其他内容或执行");

  sql(std::string("INSERT INTO messages(id,session_id,role,content,created_at) VALUES('") + kB +
      "','s1','user','x','2024-01-01T00:00:00Z')");
  EXPECT_EQ(text_of(reg(draft(kB))), "STEER_INPUT_CONFLICT: 输入身份已被使用");
  sql(std::string("DELETE FROM messages WHERE id='") + kB + "'");
  EXPECT_EQ(text_of(reg(draft(kB, "more", "m2"))), "STEER_CONFIG_CHANGED: 引导不能切换端点或模型");
  EXPECT_EQ(text_of(reg(draft("not-a-uuid"))), "QUEUE_INPUT_ID_INVALID");

  // The run's gate: running, from the window, nothing open, no recovery, no retry offer.
  struct Case {
    const char* what;
    void (*change)(RunCheckpoint&);
    const char* error;
  };
  const char* blocked = "STEER_RUN_BLOCKED: 当前回合已结束或正在待答、压缩或恢复";
  const Case cases[] = {
      {"a permission open", [](RunCheckpoint& r) { r.blockers.insert(RunBlockerKind::permission); }, blocked},
      {"finalizing", [](RunCheckpoint& r) { r.phase = RunPhase::finalizing; }, blocked},
      {"a retry offered", [](RunCheckpoint& r) { r.retry_offer = true; }, blocked},
      {"recovery pending", [](RunCheckpoint& r) { r.recovery_pending = true; }, blocked},
      {"a gateway run", [](RunCheckpoint& r) { r.origin = RunOrigin::gateway; }, "STEER_OWNER_MISMATCH"},
  };
  for (const Case& c : cases) {
    RunCheckpoint r = running();
    c.change(r);
    replace(r);
    EXPECT_EQ(text_of(reg(draft(kB))), c.error) << c.what;
  }
  replace(running());
  QueueDraft foreign = draft(kB);
  foreign.session_id = "s2";
  EXPECT_EQ(text_of(reg(foreign)), "STEER_OWNER_MISMATCH");
  sql("UPDATE sessions SET archived_at='2024-01-02 00:00:00' WHERE id='s1'");
  EXPECT_EQ(text_of(reg(draft(kB))), "QUEUE_SESSION_UNAVAILABLE: 会话不存在或已归档");
}

TEST_F(SteeringStoreTest, TakingOverAQueuedInputChecksItsRevisionAndDraftAndMovesItLast) {
  sql(std::string("INSERT INTO session_inputs(input_id,session_id,status,draft_json,purpose) VALUES('") + kQ +
      "','s1','pending','" + draft(kQ).to_text() + "','queue')");
  ASSERT_TRUE(reg(draft(kA)).ok());
  const std::int64_t queue_revision = sql_i64("SELECT queue_revision FROM sessions WHERE id='s1'");

  EXPECT_EQ(text_of(reg(draft(kQ), 1)), "STEER_QUEUE_STALE: 待发输入已变化，请重新查看");
  EXPECT_EQ(text_of(reg(draft(kQ, "edited"), 0)), "STEER_CONFIG_CHANGED: 待发内容或配置已变化，请先核对");
  EXPECT_EQ(text_of(reg(draft(kB), 0)), "STEER_QUEUE_MISSING: 待发输入已不存在，请重新查看");

  auto taken = reg(draft(kQ), 0);
  ASSERT_TRUE(taken.ok()) << taken.error().text();
  EXPECT_EQ(row(kQ), "pending/0/0/1/steering");
  ASSERT_EQ(taken->inputs.size(), 2u);
  EXPECT_EQ(taken->inputs[0].input_id, kA);
  EXPECT_EQ(taken->inputs[1].input_id, kQ);  // behind the input registered before it
  EXPECT_EQ(sql_i64("SELECT queue_revision FROM sessions WHERE id='s1'"), queue_revision + 1);
}

TEST_F(SteeringStoreTest, InputsGoOutAndAreAcknowledgedStrictlyInOrderAndOpenOneLegEach) {
  ASSERT_TRUE(reg(draft(kA)).ok());
  ASSERT_TRUE(reg(draft(kB)).ok());
  const RunLease first = lease();

  auto early = mark(kB, first);
  ASSERT_TRUE(early.ok()) << early.error().text();
  EXPECT_FALSE(*early);  // A is still open
  EXPECT_EQ(text_of(ack(kB, first)), "STEER_NOT_DISPATCHED");
  EXPECT_EQ(text_of(mark("aaaaaaaa-0000-4000-8000-0000000000ff", first)), "STEER_INPUT_NOT_FOUND");
  RunLease other = first;
  other.leg_id = "leg-other";
  EXPECT_EQ(text_of(mark(kA, other)), "RUN_STALE_INSTANCE: 执行实例或传输段已更换");

  auto sent = mark(kA, first);
  ASSERT_TRUE(sent.ok() && *sent) << text_of(sent);
  EXPECT_EQ((*sent)->status, InputDelivery::dispatching);
  // The claim answers the input as a listing reads it after the claim.
  auto listed = with_db([](db::Connection& c) { return list_run_steering(c, "s1", "r1"); });
  ASSERT_TRUE(listed.ok()) << listed.error().text();
  ASSERT_EQ(listed->inputs.size(), 2u);
  EXPECT_EQ((*sent)->serialize(), listed->inputs[0].serialize());
  EXPECT_FALSE(*mark(kB, first));  // only one input between dispatch and acknowledgement

  // B dispatching behind a pending-or-dispatching A is acknowledged out of order.
  sql(std::string("UPDATE session_inputs SET status='dispatching',dispatched=1 WHERE input_id='") + kB + "'");
  EXPECT_EQ(text_of(ack(kB, first)), "STEER_ACK_OUT_OF_ORDER");
  sql(std::string("UPDATE session_inputs SET status='pending',dispatched=0 WHERE input_id='") + kB + "'");

  auto none = ack("aaaaaaaa-0000-4000-8000-0000000000ff", first);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);

  const std::uint64_t revision = load().revision;
  auto delivered = ack(kA, first);
  ASSERT_TRUE(delivered.ok() && *delivered) << text_of(delivered);
  const RunCheckpoint after = load();
  ASSERT_EQ(after.legs.size(), 2u);
  EXPECT_TRUE(after.legs[0].ended);
  EXPECT_EQ(after.legs[1].input_id, kA);
  EXPECT_EQ(after.legs[1].instance_id, "inst");
  EXPECT_EQ(after.legs[1].step_offset, 3u);
  EXPECT_TRUE(after.legs[1].dispatched);
  EXPECT_EQ(after.revision, revision + 1);
  EXPECT_EQ(row(kA), "delivered/1/0/2/steering");
  EXPECT_EQ(sql_text(std::string("SELECT role||':'||content FROM messages WHERE id='") + kA + "'"), "user:more");

  // A repeat answers the view and opens nothing; the old lease no longer dispatches.
  auto again = ack(kA, lease());
  ASSERT_TRUE(again.ok() && *again);
  EXPECT_EQ(load().legs.size(), 2u);
  EXPECT_EQ(text_of(mark(kB, first)), "RUN_STALE_INSTANCE: 执行实例或传输段已更换");
  EXPECT_TRUE(*mark(kB, lease()));
}

// The claim reads only the run's unsettled inputs and the one it claims: a settled input ahead
// is passed over, an open one ahead stops it.
TEST_F(SteeringStoreTest, TheClaimPassesSettledInputsAndStopsAtAnOpenOne) {
  const char* c = "aaaaaaaa-0000-4000-8000-00000000000c";
  ASSERT_TRUE(reg(draft(kA)).ok());
  ASSERT_TRUE(reg(draft(kB)).ok());
  ASSERT_TRUE(reg(draft(c)).ok());
  ASSERT_TRUE(cancel(kA, 0).ok());
  EXPECT_FALSE(*mark(c, lease()));  // B is still open ahead of it
  sql(std::string("UPDATE session_inputs SET status='failed' WHERE input_id='") + kB + "'");
  auto sent = mark(c, lease());
  ASSERT_TRUE(sent.ok() && *sent) << text_of(sent);
  EXPECT_EQ(row(c), "dispatching/1/0/1/steering");
  EXPECT_EQ(text_of(mark(kA, lease())), "<ok>");  // a settled input itself is read, and not claimed
  EXPECT_FALSE(*mark(kA, lease()));
}

// The claim shares the record kept from the run's last read: a row changed since, by whatever
// writer, is read as it is stored now.
TEST_F(SteeringStoreTest, TheClaimReadsTheRunAsItIsStoredNow) {
  ASSERT_TRUE(reg(draft(kA)).ok());
  const RunLease current = lease();
  const std::string text = sql_text("SELECT checkpoint_json FROM session_run_checkpoints WHERE run_id='r1'");
  const std::string revision = sql_text("SELECT revision||'' FROM session_run_checkpoints WHERE run_id='r1'");
  struct Case {
    const char* name;
    const char* change;
    const char* answer;
  };
  const Case cases[] = {
      {"a blocker written without a save",
       "UPDATE session_run_checkpoints SET checkpoint_json=json_set(checkpoint_json,'$.blockers',json('[\"permission\"]'))",
       "<none>"},
      {"an unreadable text", "UPDATE session_run_checkpoints SET checkpoint_json='{'",
       "RUN_CHECKPOINT_INVALID: 执行记录不可读取"},
      {"a revision its text does not carry", "UPDATE session_run_checkpoints SET revision=revision+1",
       "RUN_CHECKPOINT_INVALID: 执行记录身份或版本不一致"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(with_db([](db::Connection& conn) { return list_run_steering(conn, "s1", "r1"); }).ok());
    sql(c.change);
    auto claimed = mark(kA, current);
    EXPECT_EQ(claimed.ok() && !*claimed ? "<none>" : text_of(claimed), c.answer);
    EXPECT_EQ(row(kA), "pending/0/0/0/steering");
    sql("UPDATE session_run_checkpoints SET checkpoint_json='" + text + "',revision=" + revision);
  }
  auto sent = mark(kA, current);
  ASSERT_TRUE(sent.ok() && *sent) << text_of(sent);
}

TEST_F(SteeringStoreTest, ARunListsOnlyItsOwnInputsAndTheReplayCheckListsThemOnlyWhenItHoldsTheInput) {
  RunCheckpoint earlier = running();
  earlier.run_id = "r0";
  earlier.input_id = "in-r0";
  earlier.phase = RunPhase::closed;
  insert(earlier);
  ASSERT_TRUE(reg(draft(kA)).ok());
  sql(std::string("INSERT INTO session_inputs(input_id,session_id,status,run_id,draft_json,purpose) "
                  "SELECT '") + kB + "',session_id,'cancelled','r0',replace(draft_json,'" + kA + "','" + kB +
      "'),'steering' FROM session_inputs WHERE input_id='" + kA + "'");

  auto listed = with_db([](db::Connection& c) { return list_run_steering(c, "s1", "r1"); });
  ASSERT_TRUE(listed.ok()) << listed.error().text();
  ASSERT_EQ(listed->inputs.size(), 1u);
  EXPECT_EQ(listed->inputs[0].input_id, kA);

  auto holding = [this](const std::string& session, const std::string& input) {
    return with_db([session, input](db::Connection& c) { return list_run_steering_holding(c, session, "r1", input); });
  };
  auto held = holding("s1", kA);
  ASSERT_TRUE(held.ok()) << held.error().text();
  EXPECT_EQ(held->inputs.size(), 1u);
  EXPECT_EQ(held->run.run_id, "r1");
  auto other_run = holding("s1", kB);  // an input of another run of the session
  ASSERT_TRUE(other_run.ok());
  EXPECT_TRUE(other_run->inputs.empty());
  EXPECT_EQ(other_run->run.revision, held->run.revision);
  EXPECT_EQ(text_of(holding("s2", kA)), "STEER_OWNER_MISMATCH");
}

// Every listing reads the stored draft text of each input, also where the same input was listed
// before on the same thread: a draft whose text changed under the same id reads as the new text,
// one that is no longer a draft fails the listing, and the old text reads as before again. The
// view written once with its drafts moved out is the same text as the view written by copy.
TEST_F(SteeringStoreTest, AListingReadsEachDraftAsItsStoredTextNow) {
  QueueDraft with_blocks = draft(kB, "second");
  with_blocks.blocks = nlohmann::json::array({{{"type", "text"}, {"text", "block"}}});
  ASSERT_TRUE(reg(draft(kA, "first")).ok());
  ASSERT_TRUE(reg(with_blocks).ok());
  auto content = [this]() -> std::string {
    auto v = with_db([](db::Connection& c) { return list_run_steering(c, "s1", "r1"); });
    if (!v.ok()) return v.error().text();
    std::string out;
    for (const QueuedInput& in : v->inputs) out += in.draft.value("content", std::string("?")) + ";";
    return out;
  };
  ASSERT_EQ(content(), "first;second;");
  const std::string stored = sql_text(std::string("SELECT draft_json FROM session_inputs WHERE input_id='") + kA + "'");
  const struct {
    std::string text;
    std::string listed;
  } cases[] = {
      {draft(kA, "changed").to_text(), "changed;second;"},
      {R"({"inputId":")" + std::string(kA) + R"(","sessionId":"s1","content":"no config"})", "QUEUE_INPUT_INVALID"},
      {R"({"inputId":")" + std::string(kB) + R"(","sessionId":"s1","content":"x","config":{}})",
       "QUEUE_INPUT_IDENTITY_MISMATCH"},
      {stored, "first;second;"},
  };
  for (const auto& c : cases) {
    auto set = with_db([text = c.text](db::Connection& conn) {
      return conn.execute("UPDATE session_inputs SET draft_json=?1 WHERE input_id=?2", {text, std::string(kA)});
    });
    ASSERT_TRUE(set.ok()) << set.error().text();
    EXPECT_EQ(content(), c.listed) << c.text;
  }

  auto view = with_db([](db::Connection& c) { return list_run_steering(c, "s1", "r1"); });
  ASSERT_TRUE(view.ok()) << view.error().text();
  const std::string copied = dump_compact(view->serialize());
  EXPECT_NE(copied.find(R"("content":"second","blocks":[{"text":"block","type":"text"}])"), std::string::npos) << copied;
  SteeringView moved = *view;
  EXPECT_EQ(dump_compact(std::move(moved).serialize()), copied);
}

TEST_F(SteeringStoreTest, TheFirstStepOfARunWithoutStepsIsOneAndARunWithoutLegsIsRefused) {
  replace(running(0));
  ASSERT_TRUE(reg(draft(kA)).ok());
  ASSERT_TRUE(*mark(kA, lease()));
  ASSERT_TRUE(ack(kA, lease()).ok());
  EXPECT_EQ(load().legs.back().step_offset, 1u);

  // A dispatching input of a run that has lost its legs: the store's own code.
  RunCheckpoint legless = running();
  legless.legs.clear();
  replace(legless);
  ASSERT_TRUE(reg(draft(kB)).ok());
  sql(std::string("UPDATE session_inputs SET status='dispatching',dispatched=1 WHERE input_id='") + kB + "'");
  // Without legs there is no lease to present: the lease check refuses first.
  EXPECT_EQ(text_of(ack(kB, RunLease{"r1", "leg-1", "inst"})), "RUN_STALE_INSTANCE: 执行实例或传输段已更换");
}

TEST_F(SteeringStoreTest, CancelReviewAndTheFailedHandOverSettleOneInputEach) {
  ASSERT_TRUE(reg(draft(kA)).ok());
  ASSERT_TRUE(reg(draft(kB)).ok());
  ASSERT_TRUE(*mark(kA, lease()));  // A dispatching, revision 1

  std::string before = dump();
  EXPECT_EQ(text_of(cancel(kA, 1)), "STEER_ALREADY_DISPATCHED: 引导已开始交付，不能单独撤销；可结束原回合后核对");
  EXPECT_EQ(text_of(cancel(kA, 0)), "STEER_INPUT_STALE: 引导状态已变化，请重新核对");
  EXPECT_EQ(text_of(review(kA, 1)), "STEER_RECOVERY_REQUIRED: 请先结束原回合的恢复核对");
  EXPECT_EQ(dump(), before);

  ASSERT_TRUE(cancel(kB, 0).ok());
  EXPECT_EQ(row(kB), "cancelled/0/1/1/steering");
  before = dump();
  EXPECT_TRUE(cancel(kB, 0).ok());  // a repeat answers the view
  EXPECT_EQ(dump(), before);

  // A failed hand-over: cancelled but not reviewed, the queue paused; a configuration change
  // keeps its reason.
  const char* c = "aaaaaaaa-0000-4000-8000-00000000000c";
  ASSERT_TRUE(reg(draft(c)).ok());
  sql("UPDATE sessions SET queue_paused=1,queue_pause_reason='configuration_changed' WHERE id='s1'");
  auto not_sent = with_db([c](db::Connection& conn) { return mark_steering_not_sent(conn, "r1", "s1", c); });
  ASSERT_TRUE(not_sent.ok()) << not_sent.error().text();
  EXPECT_EQ(row(c), "cancelled/0/0/1/steering");
  EXPECT_EQ(pause_state(), "1:configuration_changed");
  sql("UPDATE sessions SET queue_paused=0,queue_pause_reason=NULL WHERE id='s1'");
  const char* d = "aaaaaaaa-0000-4000-8000-00000000000d";
  ASSERT_TRUE(reg(draft(d)).ok());
  ASSERT_TRUE(with_db([d](db::Connection& conn) { return mark_steering_not_sent(conn, "r1", "s1", d); }).ok());
  EXPECT_EQ(pause_state(), "1:steering_not_sent");

  // The unresolved listing holds the run until every unclear input is reviewed.
  auto unresolved = [&] {
    auto v = with_db([](db::Connection& conn) { return list_unresolved_steering_runs(conn, "s1"); });
    EXPECT_TRUE(v.ok());
    return v.ok() ? v->size() : 99u;
  };
  EXPECT_EQ(unresolved(), 1u);
  RunCheckpoint closed = load();
  closed.phase = RunPhase::closed;
  replace(closed);
  sql(std::string("UPDATE session_inputs SET status='delivery_unknown' WHERE input_id='") + kA + "'");
  EXPECT_EQ(text_of(review(kA, 0)), "STEER_INPUT_STALE");
  ASSERT_TRUE(review(kA, 1).ok());
  ASSERT_TRUE(review(c, 1).ok());
  EXPECT_EQ(unresolved(), 1u);
  ASSERT_TRUE(review(d, 1).ok());
  EXPECT_EQ(unresolved(), 0u);
  EXPECT_TRUE(review(d, 1).ok());  // a repeat
  sql(std::string("UPDATE session_inputs SET status='delivered',reviewed=0 WHERE input_id='") + c + "'");
  EXPECT_EQ(text_of(review(c, 2)), "STEER_REVIEW_NOT_REQUIRED");
}

TEST_F(SteeringStoreTest, AnInputTheAgentLeftToTheClientHeadsTheQueueAgain) {
  sql(std::string("INSERT INTO session_inputs(input_id,session_id,status,draft_json,purpose) VALUES('") + kQ +
      "','s1','pending','" + draft(kQ).to_text() + "','queue')");
  ASSERT_TRUE(reg(draft(kA)).ok());
  const std::int64_t queue_revision = sql_i64("SELECT queue_revision FROM sessions WHERE id='s1'");
  auto back = [&] {
    return with_db([l = lease()](db::Connection& c) { return return_steering_to_queue(c, l, "s1", kA); });
  };
  EXPECT_EQ(text_of(back()), "STEER_NOT_DISPATCHED");
  ASSERT_TRUE(*mark(kA, lease()));
  auto view = back();
  ASSERT_TRUE(view.ok()) << view.error().text();
  EXPECT_TRUE(view->inputs.empty());
  EXPECT_EQ(row(kA), "pending/0/0/2/queue");
  auto queue = with_db([](db::Connection& c) { return db::read_queue_snapshot(c, "s1"); });
  ASSERT_TRUE(queue.ok());
  ASSERT_EQ(queue->inputs.size(), 2u);
  EXPECT_EQ(queue->inputs[0].input_id, kA);
  EXPECT_FALSE(queue->inputs[0].run_id);
  EXPECT_EQ(sql_i64("SELECT queue_revision FROM sessions WHERE id='s1'"), queue_revision + 1);
}

// A stop pauses the queue but leaves the dispatched input to the run's end: the agent's
// acknowledgement that arrives after the stop still delivers it.
TEST_F(SteeringStoreTest, AnAcknowledgementAfterAStopStillDelivers) {
  ASSERT_TRUE(reg(draft(kA)).ok());
  ASSERT_TRUE(*mark(kA, lease()));
  auto stopped = with_db([](db::Connection& c) { return pause_queue_after_stop(c, "s1", "r1", true); });
  ASSERT_TRUE(stopped.ok()) << stopped.error().text();
  EXPECT_FALSE(*stopped);  // a leg went out: the run is not closed as unsent
  EXPECT_EQ(pause_state(), "1:user");
  EXPECT_EQ(row(kA), "dispatching/1/0/1/steering");
  auto delivered = ack(kA, lease());
  ASSERT_TRUE(delivered.ok() && *delivered) << text_of(delivered);
  EXPECT_EQ(row(kA), "delivered/1/0/2/steering");
}

// A registration that writes hands its view over before its commit, when another connection
// still sees none of it; a repeat and a refusal hand nothing over.
TEST_F(SteeringStoreTest, ARegistrationHandsItsViewOverBeforeItsCommitOnlyWhenItWrites) {
  const std::filesystem::path file = dir.path() / kDatabaseFileName;
  struct Seen {
    int calls = 0;
    std::string inputs;
    std::string stored_elsewhere;
  };
  auto registered = [&](const QueueDraft& d) {
    auto seen = std::make_shared<Seen>();
    auto out = with_db([d, seen, file](db::Connection& c) {
      return register_steering_input(c, std::nullopt, "r1", d, [seen, file](std::shared_ptr<const SteeringView> v) {
        ++seen->calls;
        for (const QueuedInput& in : v->inputs) seen->inputs += in.input_id + "/" + std::string(to_text(in.status)) + ";";
        auto other = db::Connection::open(file, db::OpenMode::read_only);
        auto rows = other ? other->query_i64("SELECT count(*) FROM session_inputs") : Result<std::int64_t>(Error::plain("open"));
        seen->stored_elsewhere = rows ? std::to_string(*rows) : rows.error().text();
      });
    });
    return std::make_pair(text_of(out), *seen);
  };
  auto [fresh, fresh_seen] = registered(draft(kA));
  EXPECT_EQ(fresh, "<ok>");
  EXPECT_EQ(fresh_seen.calls, 1);
  EXPECT_EQ(fresh_seen.inputs, std::string(kA) + "/pending;");
  EXPECT_EQ(fresh_seen.stored_elsewhere, "0") << "the view is handed over before the commit";
  EXPECT_EQ(row(kA), "pending/0/0/0/steering");

  auto [repeat, repeat_seen] = registered(draft(kA));
  EXPECT_EQ(repeat, "<ok>");
  EXPECT_EQ(repeat_seen.calls, 0);
  auto [conflict, conflict_seen] = registered(draft(kA, "other text"));
  EXPECT_EQ(conflict, "STEER_INPUT_CONFLICT: 输入身份已绑定其他内容或执行");
  EXPECT_EQ(conflict_seen.calls, 0);
}

// A process killed inside the acknowledgement, after its message, its delivered row and its new
// leg are written and before they are committed, leaves none of the three behind.
TEST_F(SteeringStoreTest, AProcessKilledInsideTheAcknowledgementLeavesNothingOfIt) {
  ASSERT_TRUE(reg(draft(kA)).ok());
  ASSERT_TRUE(*mark(kA, lease()));
  const RunLease l = lease();
  const std::string before = dump();
  const std::filesystem::path file = dir.path() / kDatabaseFileName;

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only this connection and raw calls in the child.
    auto conn = db::Connection::open(file, db::OpenMode::read_write);
    if (!conn) _exit(2);
    sqlite3_commit_hook(
        conn->raw(),
        [](void*) -> int {
          kill(getpid(), SIGKILL);
          return 0;
        },
        nullptr);
    (void)acknowledge_steering_input(*conn, l, "s1", kA);
    _exit(3);  // the commit never happened
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), SIGKILL);

  EXPECT_EQ(dump(), before);
  EXPECT_EQ(row(kA), "dispatching/1/0/1/steering");
  EXPECT_EQ(load().legs.size(), 1u);
  // The survivor delivers it once.
  ASSERT_TRUE(ack(kA, lease()).ok());
  EXPECT_EQ(load().legs.size(), 2u);
}

}  // namespace steering_store_test
}  // namespace corvane::services::run_store

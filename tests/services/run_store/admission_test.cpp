// Admission of runs and the binding of inputs to runs: every refusal in its order, repeats of
// the same input, the unsent close of an input that never gets a turn, and resolution.
#include "services/run_store/admission.h"

#include "services/db/db_test_util.h"
#include "services/run_store/run_store.h"

namespace corvane::services::run_store {
namespace {

using services::test::DbTest;

// The session queue switched on, as the application runs unless its switch turns it off.
constexpr bool kQueueOn = true;

// Fixture with session s1, holding user messages u1 to u3 and assistant message a1, and session
// s2, holding user message x1. Tests admit runs in two ways: through admit_run, which takes only
// the queue switch, and through admit() below, which calls create_run_checkpoint with an
// AdmissionContext. The spare user messages let one test admit several inputs, and x1 and a1 exist
// to be refused as a message of the wrong session or the wrong role.
class AdmissionTest : public DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    // A failed ASSERT in the base SetUp returns only from that function, so without this check the
    // inserts below would go on against a database that was not set up.
    if (HasFatalFailure()) return;
    add_session("s1", "2024-01-01 00:00:00", "2024-01-01 00:00:00");
    add_session("s2", "2024-01-01 00:00:00", "2024-01-01 00:00:00");
    add_message("u1", "s1", "user");
    add_message("u2", "s1", "user");
    add_message("u3", "s1", "user");
    add_message("a1", "s1", "assistant");
    add_message("x1", "s2", "user");
  }

  // The arguments go into the statement text as they are, so ids and roles must not contain a
  // single quote.
  void add_message(const std::string& id, const std::string& session, const std::string& role) {
    sql("INSERT INTO messages (id, session_id, role, content) VALUES ('" + id + "','" + session +
        "','" + role + "','text')");
  }

  // Fills in what a plain prompt needs and leaves origin and auto_model at their defaults. Two
  // calls with the same arguments give equal requests, which the tests for repeated inputs rely
  // on.
  static RunAdmission request(std::string input, std::optional<std::string> message) {
    RunAdmission a;
    a.session_id = "s1";
    a.input_id = std::move(input);
    a.endpoint_id = "e1";
    a.model_id = "m1";
    a.user_message_id = std::move(message);
    return a;
  }

  // Runs create_run_checkpoint in a transaction of its own, because admit_run has no parameter for
  // the context that names a legacy parent or a queue-bound input. A refusal returns before the
  // commit. The lambda holds copies of both arguments, so it does not depend on this call's
  // locals.
  Result<RunCheckpoint> admit(RunAdmission a, AdmissionContext context = {}) {
    return await(db->run([a, context](db::Connection& c) -> Result<RunCheckpoint> {
      auto tx = db::Transaction::begin(c);
      if (!tx) return std::move(tx).error();
      auto admitted = create_run_checkpoint(c, a, context);
      if (!admitted) return std::move(admitted).error();
      if (Status s = tx->commit(); !s) return std::move(s).error();
      return std::move(admitted->run);
    }));
  }

  // A success gives "<admitted>", which equals no error text, so a refusal that fails to happen
  // shows up as a readable mismatch rather than as a read of a missing error.
  std::string admit_error(RunAdmission a, AdmissionContext context = {}) {
    auto r = admit(std::move(a), context);
    return r.ok() ? std::string("<admitted>") : r.error().text();
  }

  // Counts over all sessions, so a run stored under the wrong session is noticed too.
  std::int64_t run_count() { return sql_i64("SELECT COUNT(*) FROM session_run_checkpoints"); }

  // Rewrites a stored run through a plain transition (no neighbours).
  void change(const std::string& run_id, std::function<void(RunCheckpoint&)> f) {
    auto r = await(db->run([run_id, f](db::Connection& c) {
      return transition_run(c, {}, run_id, RunGuard::none(), [f](RunCheckpoint& run) -> Status {
        f(run);
        return {};
      });
    }));
    // ASSERT leaves only this helper. The calling test goes on with the failure recorded, so later
    // mismatches in the same test may just follow from this one.
    ASSERT_TRUE(r.ok()) << r.error().text();
  }
};

TEST_F(AdmissionTest, NewWindowRunIsPreparingWithAReservedResult) {
  // Every field a new run starts with is checked here, because later tests build on these values:
  // phase preparing, revision 0, no legs and no blockers. Both model ids start as the requested
  // model, even with auto_model on.
  RunAdmission a = request("i1", "u1");
  a.auto_model = true;
  auto run = await(admit_run(db, a, kQueueOn));
  ASSERT_TRUE(run.ok()) << run.error().text();
  EXPECT_EQ(run->run_id.size(), 36u);
  EXPECT_EQ(run->phase, RunPhase::preparing);
  EXPECT_EQ(run->revision, 0u);
  EXPECT_EQ(run->input_id, "i1");
  EXPECT_EQ(run->user_message_id, "u1");
  EXPECT_EQ(run->admission_model_id, "m1");
  EXPECT_EQ(run->model_id, "m1");
  EXPECT_TRUE(run->auto_model);
  // One message id is reserved for the result at admission. It must be an id of its own and not
  // the run's id used twice.
  ASSERT_EQ(run->result_message_ids.size(), 1u);
  EXPECT_NE(run->result_message_ids[0], run->run_id);
  EXPECT_TRUE(run->legs.empty());
  EXPECT_TRUE(run->blockers.empty());
  EXPECT_FALSE(run->legacy_parent);

  RunStore store(db);
  // Loading the run again through the store shows that the returned value is what was written,
  // field by field, and not just an object built in memory.
  auto stored = await(store.load(run->run_id));
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(*stored, *run);
}

// An input id is bound to the whole request it first came with. The identical request gets the
// stored run back without a write; a request that differs in a single field is a conflict and
// leaves the stored run alone.
TEST_F(AdmissionTest, SameInputAgainReturnsItsRunAndAnotherIdentityIsRefused) {
  auto first = await(admit_run(db, request("i1", "u1"), kQueueOn));
  ASSERT_TRUE(first.ok()) << first.error().text();
  const std::string updated = sql_text("SELECT updated_at FROM session_run_checkpoints");
  auto again = await(admit_run(db, request("i1", "u1"), kQueueOn));
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(run_count(), 1);
  EXPECT_EQ(sql_text("SELECT updated_at FROM session_run_checkpoints"), updated);

  const std::string conflict = "RUN_INPUT_CONFLICT: 输入身份已绑定其他内容或配置";
  // Each row changes one field of the bound request. Two rows also show the order of the checks:
  // with the user message removed, or with session s2, which does not own u1, the answer is still
  // the conflict and not RUN_USER_NOT_SAVED. The open run of i1 does not turn it into RUN_BUSY
  // either.
  const std::vector<std::pair<const char*, std::function<void(RunAdmission&)>>> changes = {
      {"model", [](RunAdmission& a) { a.model_id = "m2"; }},
      {"endpoint", [](RunAdmission& a) { a.endpoint_id = "e2"; }},
      {"auto", [](RunAdmission& a) { a.auto_model = true; }},
      {"user message", [](RunAdmission& a) { a.user_message_id = "u2"; }},
      {"no user message", [](RunAdmission& a) { a.user_message_id.reset(); }},
      {"origin", [](RunAdmission& a) { a.origin = RunOrigin::gateway; }},
      {"session", [](RunAdmission& a) { a.session_id = "s2"; }},
  };
  for (const auto& [name, mutate] : changes) {
    SCOPED_TRACE(name);
    // A fresh request for each row keeps the changes from adding up, so a conflict can be traced
    // to the one field named by the row.
    RunAdmission a = request("i1", "u1");
    mutate(a);
    EXPECT_EQ(admit_error(a), conflict);
  }
  EXPECT_EQ(run_count(), 1);
}

TEST_F(AdmissionTest, RefusalsInTheirOrder) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    RunAdmission admission;
    std::string expected;
  };
  // Both requests lack a user message and differ only in origin. The first is refused for that
  // lack, while the gateway one gets past the message check and so can reach the queue check in
  // its own row.
  RunAdmission no_message = request("i1", std::nullopt);
  RunAdmission gateway = request("i1", std::nullopt);
  gateway.origin = RunOrigin::gateway;
  RunAdmission other_session = request("i1", "u1");
  // Message u1 belongs to s1, so this request is wrong in two ways. The expected text shows that
  // the session is looked at before the message.
  other_session.session_id = "missing";
  auto none = [] {};
  const std::vector<Case> cases = {
      {"missing session", none, other_session, "RUN_SESSION_UNAVAILABLE: 会话不存在或已归档"},
      {"archived session", [this] { sql("UPDATE sessions SET archived_at=datetime('now')"); },
       request("i1", "u1"), "RUN_SESSION_UNAVAILABLE: 会话不存在或已归档"},
      {"empty input", none, request("", "u1"), "RUN_INPUT_REQUIRED: 缺少输入身份"},
      {"steering input",
       [this] {
         // The row carries the same input id as the request. An input stored for steering must not
         // start a turn of its own, even while it is still pending.
         sql("INSERT INTO session_inputs(input_id,session_id,status,draft_json,purpose) "
             "VALUES('i1','s1','pending','{}','steering')");
       },
       request("i1", "u1"), "RUN_INPUT_CONFLICT: 引导输入不能改作新回合派发"},
      {"no user message", none, no_message, "RUN_USER_NOT_SAVED: 用户消息尚未保存"},
      {"assistant message", none, request("i1", "a1"),
       "RUN_USER_NOT_SAVED: 用户消息尚未保存或归属不正确"},
      {"message of another session", none, request("i1", "x1"),
       "RUN_USER_NOT_SAVED: 用户消息尚未保存或归属不正确"},
      {"missing message", none, request("i1", "nope"),
       "RUN_USER_NOT_SAVED: 用户消息尚未保存或归属不正确"},
      {"paused queue", [this] { sql("UPDATE sessions SET queue_paused=1"); }, request("i1", "u1"),
       "QUEUE_PAUSED: 请在桌面端核对并继续队列"},
      {"queue check applies to gateway inputs too",
       [this] { sql("UPDATE sessions SET queue_paused=1"); }, gateway,
       "QUEUE_PAUSED: 请在桌面端核对并继续队列"},
      {"open compaction maintenance",
       [this] {
         sql("INSERT INTO session_compaction_maintenance(operation_id,session_id,revision,"
             "checkpoint_json) VALUES('op','s1',1,'{}')");
       },
       request("i1", "u1"), "COMPACTION_MAINTENANCE_BUSY: 原生压缩维护尚未完成"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts from clean sessions and empty side tables, so its refusal comes from its own
    // setup. Runs need no clearing, because no row may leave one behind; the count at the end of
    // the loop checks that.
    sql("DELETE FROM session_inputs; DELETE FROM session_compaction_maintenance; "
        "UPDATE sessions SET archived_at=NULL, queue_paused=0");
    c.setup();
    EXPECT_EQ(admit_error(c.admission), c.expected);
    EXPECT_EQ(run_count(), 0);
  }
}

// The lookup by input comes before the busy check. A known input gets its run back whatever else
// the session is doing, while an input not seen before has to wait for the open run to close.
TEST_F(AdmissionTest, SecondOpenRunOfASessionIsBusyButARepeatOfAClosedOneIsNot) {
  auto first = await(admit_run(db, request("i1", "u1"), kQueueOn));
  ASSERT_TRUE(first.ok());
  const std::string busy = "RUN_BUSY: 会话仍在执行、收尾或等待回答";
  EXPECT_EQ(admit_error(request("i2", "u2")), busy);

  // The closed run of another input is returned even while a run is open.
  change(first->run_id, [](RunCheckpoint& r) { r.phase = RunPhase::closed; });
  auto second = await(admit_run(db, request("i2", "u2"), kQueueOn));
  ASSERT_TRUE(second.ok()) << second.error().text();
  auto repeat = await(admit_run(db, request("i1", "u1"), kQueueOn));
  ASSERT_TRUE(repeat.ok()) << repeat.error().text();
  EXPECT_EQ(repeat->run_id, first->run_id);
  EXPECT_EQ(repeat->phase, RunPhase::closed);
  // i3 has no run to return, so the still open run of i2 holds it back, although i1 was answered
  // just before in the same state.
  EXPECT_EQ(admit_error(request("i3", "u3")), busy);
}

// The counterpart of the window run above: without a user message there is no refusal, and no
// result message id is reserved, so code that reads result_message_ids must accept an empty list.
TEST_F(AdmissionTest, GatewayRunNeedsNoMessageAndReservesNoResult) {
  RunAdmission a = request("g1", std::nullopt);
  a.origin = RunOrigin::gateway;
  auto run = await(admit_run(db, a, kQueueOn));
  ASSERT_TRUE(run.ok()) << run.error().text();
  EXPECT_TRUE(run->result_message_ids.empty());
  EXPECT_EQ(run->origin, RunOrigin::gateway);
  EXPECT_FALSE(run->user_message_id);
}

TEST_F(AdmissionTest, OpenLegacyQuestionHoldsTheSessionExceptForItsAnswer) {
  auto asking = await(admit_run(db, request("i1", "u1"), kQueueOn));
  ASSERT_TRUE(asking.ok());
  // The run is closed, yet its pending question keeps the session busy. Blocker and followup are
  // set together, and the reference built below repeats this run id, call id and revision 0, as an
  // answer has to name exactly this question.
  change(asking->run_id, [](RunCheckpoint& r) {
    r.phase = RunPhase::closed;
    r.blockers.insert(RunBlockerKind::legacy_question);
    r.legacy_followup =
        LegacyFollowup{"call", "q?", std::nullopt, 0, LegacyQuestionState::pending, std::nullopt};
  });
  const std::string busy = "RUN_BUSY: 会话仍在执行、收尾或等待回答";
  EXPECT_EQ(admit_error(request("i2", "u2")), busy);

  AdmissionContext answer;
  answer.legacy_parent = LegacyQuestionRef{asking->run_id, "call", 0};
  // The answer skips the queue check: a paused queue does not hold it.
  sql("UPDATE sessions SET queue_paused=1");
  auto admitted = admit(request("i2", "u2"), answer);
  ASSERT_TRUE(admitted.ok()) << admitted.error().text();
  EXPECT_EQ(admitted->legacy_parent, answer.legacy_parent);

  // Once the question is claimed it holds every new turn, answers included.
  change(admitted->run_id, [](RunCheckpoint& r) { r.phase = RunPhase::closed; });
  // The answer run was closed first, so the refusal below cannot come from an open run. The
  // claimed state is written by hand, because change() runs no neighbour that would update the
  // asking run.
  change(asking->run_id,
         [](RunCheckpoint& r) { r.legacy_followup->state = LegacyQuestionState::claimed; });
  EXPECT_EQ(admit_error(request("i3", "u3"), answer), busy);
}

// The check every new prompt passes before its input is registered: one table in the order of
// its steps, each row on its own state of the same database.
TEST_F(AdmissionTest, PromptAdmissionRefusesInItsOrder) {
  // These texts differ after the code from those of run creation: the prompt check has its own
  // wording for RUN_BUSY and COMPACTION_MAINTENANCE_BUSY, so the constants of the other tests
  // cannot be reused here.
  const std::string busy = "RUN_BUSY: 本地执行或待答尚未结束，请在桌面端继续";
  const std::string maintenance = "COMPACTION_MAINTENANCE_BUSY: 会话压缩尚未结束，请在桌面端继续";
  // Inserts the checkpoint directly and skips admission, so a row can start with a run in any
  // phase, even in a session that admission would refuse.
  auto add_run = [this](const std::string& id, RunPhase phase, bool legacy) {
    RunCheckpoint r;
    r.run_id = id;
    r.session_id = "s1";
    r.input_id = "in-" + id;
    r.phase = phase;
    if (legacy) {
      r.blockers = {RunBlockerKind::legacy_question};
      r.legacy_followup =
          LegacyFollowup{"call", "q?", std::nullopt, 0, LegacyQuestionState::pending, std::nullopt};
    }
    Status s = await(db->run([r](db::Connection& c) { return insert_run_checkpoint(c, r); }));
    ASSERT_TRUE(s.ok()) << s.error().text();
  };
  auto open_maintenance = [this] {
    sql("INSERT INTO session_compaction_maintenance(operation_id,session_id,revision,"
        "checkpoint_json) VALUES('op','s1',1,'{}')");
  };
  auto steering = [this](const std::string& status, bool reviewed) {
    sql("INSERT INTO session_inputs(input_id,session_id,status,draft_json,purpose,reviewed) "
        "VALUES('st','s1','" + status + "','{}','steering'," + (reviewed ? "1" : "0") + ")");
  };
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string session = "s1";
    bool queue_on = kQueueOn;
    std::string expected;
  };
  // Rows with two or three obstacles at once pin the order: an archived session wins over a
  // running run and a paused queue, a run wins over maintenance, and maintenance wins over the
  // paused queue. The other rows set up one obstacle, or a finished one that must not count. An
  // empty expected text means the prompt is let through.
  const std::vector<Case> cases = {
      {"quiet session", [] {}, "s1", kQueueOn, ""},
      {"missing session", [] {}, "nobody", kQueueOn, "RUN_SESSION_UNAVAILABLE"},
      {"archived session before anything else",
       [&] {
         sql("UPDATE sessions SET archived_at=datetime('now'), queue_paused=1");
         add_run("r1", RunPhase::running, false);
       },
       "s1", kQueueOn, "RUN_SESSION_UNAVAILABLE"},
      {"closed runs without a question", [&] { add_run("r1", RunPhase::closed, false); }, "s1",
       kQueueOn, ""},
      {"unfinished run", [&] { add_run("r1", RunPhase::finalizing, false); }, "s1", kQueueOn, busy},
      {"closed run still asking", [&] { add_run("r1", RunPhase::closed, true); }, "s1", kQueueOn,
       busy},
      {"run before maintenance",
       [&] {
         add_run("r1", RunPhase::preparing, false);
         open_maintenance();
       },
       "s1", kQueueOn, busy},
      {"open maintenance", open_maintenance, "s1", kQueueOn, maintenance},
      {"maintenance before the queue",
       [&] {
         open_maintenance();
         sql("UPDATE sessions SET queue_paused=1");
       },
       "s1", kQueueOn, maintenance},
      {"closed maintenance",
       [this] {
         // The same row as open_maintenance writes, but with closed set to 1. A finished
         // maintenance stays in the table, so its mere presence must not hold the session.
         sql("INSERT INTO session_compaction_maintenance(operation_id,session_id,revision,closed,"
             "checkpoint_json) VALUES('op','s1',1,1,'{}')");
       },
       "s1", kQueueOn, ""},
      {"unreviewed steering", [&] { steering("delivery_unknown", false); }, "s1", kQueueOn,
       "STEER_DELIVERY_REVIEW_REQUIRED: 请先核对交付不明的引导"},
      {"reviewed steering", [&] { steering("delivery_unknown", true); }, "s1", kQueueOn, ""},
      {"paused queue", [this] { sql("UPDATE sessions SET queue_paused=1"); }, "s1", kQueueOn,
       "QUEUE_PAUSED: 请在桌面端核对并继续队列"},
      {"paused queue with the queue switched off",
       [this] { sql("UPDATE sessions SET queue_paused=1"); }, "s1", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Unlike the table for run creation, these rows insert runs themselves, all named r1, so the
    // runs must be deleted as well before the next setup.
    sql("DELETE FROM session_inputs; DELETE FROM session_compaction_maintenance; "
        "DELETE FROM session_run_checkpoints; "
        "UPDATE sessions SET archived_at=NULL, queue_paused=0, queue_pause_reason=NULL");
    c.setup();
    // Nothing is written, refused or not.
    const std::string written =
        "SELECT coalesce((SELECT group_concat(revision) FROM session_run_checkpoints),'') || '/' || "
        "(SELECT queue_revision FROM sessions WHERE id='s1')";
    // Run revisions and the queue revision are joined into one text, taken after the setup and
    // before the check. group_concat over no rows is NULL, and NULL joined to text is NULL, so the
    // coalesce keeps the queue revision in the comparison when a row has no runs.
    const std::string before = sql_text(written);
    Status s = await(check_prompt_admission(db, c.session, c.queue_on));
    EXPECT_EQ(s.ok() ? std::string() : s.error().text(), c.expected);
    EXPECT_EQ(sql_text(written), before);
  }
}

TEST_F(AdmissionTest, QueueHeadIsAdmittedOnlyAsTheHead) {
  // Both inputs wait in s1, and q1 goes in first. The draft repeats the input id and session id of
  // its row.
  for (const char* id : {"q1", "q2"}) {
    sql(std::string("INSERT INTO session_inputs(input_id,session_id,status,draft_json) VALUES('") +
        id + "','s1','pending','{\"inputId\":\"" + id +
        "\",\"sessionId\":\"s1\",\"content\":\"c\",\"config\":{}}')");
  }
  AdmissionContext head;
  head.queue_bound = true;
  // q2 is refused even though it is marked as queue-bound, because q1 is ahead of it; i9 gets the
  // same text as an input from outside the queue. Both refusals are tried before q1 is admitted,
  // since its open run would be a second reason to refuse them.
  EXPECT_EQ(admit_error(request("q2", "u2"), head),
            "QUEUE_PENDING: 会话已有待发输入，请加入队尾或先核对队列");
  EXPECT_EQ(admit_error(request("i9", "u3")),
            "QUEUE_PENDING: 会话已有待发输入，请加入队尾或先核对队列");
  auto run = admit(request("q1", "u1"), head);
  ASSERT_TRUE(run.ok()) << run.error().text();
}

// For an input without a run, ensure creates one and closes it as not sent. The revision is 1, one
// step above the 0 of a fresh run, and no result id is left, whereas an admitted window run holds
// one.
TEST_F(AdmissionTest, EnsureClosesTheRunOfAnInputThatHadNone) {
  auto first = await(ensure_run_for_input(db, request("i1", "u1"), kQueueOn));
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_TRUE(first->created);
  EXPECT_EQ(first->run.phase, RunPhase::closed);
  EXPECT_EQ(first->run.revision, 1u);
  ASSERT_TRUE(first->run.terminal);
  EXPECT_EQ(first->run.terminal->reason, RunTerminalReason::not_sent);
  ASSERT_TRUE(first->run.host_failure);
  EXPECT_EQ(first->run.host_failure->stage, RunPreparationStage::initial_prepare);
  EXPECT_TRUE(first->run.result_message_ids.empty());

  // The second call finds the run and only reports it: created is false and the run is equal in
  // every field, so callers can repeat the call and use the flag to tell who made the run.
  auto again = await(ensure_run_for_input(db, request("i1", "u1"), kQueueOn));
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_FALSE(again->created);
  EXPECT_EQ(again->run, first->run);

  // The input is bound to its closed run: admitting it starts no turn.
  auto admitted = await(admit_run(db, request("i1", "u1"), kQueueOn));
  ASSERT_TRUE(admitted.ok());
  EXPECT_EQ(admitted->phase, RunPhase::closed);
  EXPECT_EQ(run_count(), 1);
}

// Only a run that ensure creates itself is closed. If it closed one it finds, a turn still being
// prepared would be marked as not sent.
TEST_F(AdmissionTest, EnsureKeepsAnOpenRunOpen) {
  auto open = await(admit_run(db, request("i1", "u1"), kQueueOn));
  ASSERT_TRUE(open.ok());
  auto ensured = await(ensure_run_for_input(db, request("i1", "u1"), kQueueOn));
  ASSERT_TRUE(ensured.ok()) << ensured.error().text();
  EXPECT_FALSE(ensured->created);
  EXPECT_EQ(ensured->run.phase, RunPhase::preparing);
}

TEST_F(AdmissionTest, ResolutionOfAnInput) {
  // The lookup takes a user message id as well as an input id. A valid message without a run is a
  // success with an empty optional, while a message of another session or of the assistant is an
  // error.
  auto none = await(resolve_run_for_input(db, "u1", "s1"));
  ASSERT_TRUE(none.ok()) << none.error().text();
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(await(resolve_run_for_input(db, "x1", "s1")).error().text(),
            "RUN_USER_NOT_SAVED: 用户消息尚未保存或归属不正确");
  EXPECT_EQ(await(resolve_run_for_input(db, "a1", "s1")).error().text(),
            "RUN_USER_NOT_SAVED: 用户消息尚未保存或归属不正确");

  auto run = await(admit_run(db, request("i1", "u1"), kQueueOn));
  ASSERT_TRUE(run.ok());
  auto found = await(resolve_run_for_input(db, "i1", "s1"));
  ASSERT_TRUE(found.ok());
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->run_id, run->run_id);
  // The input does have a run, but that run belongs to s1. The caller is told about the mismatch
  // instead of getting an empty result, which would read as "no run yet".
  EXPECT_EQ(await(resolve_run_for_input(db, "i1", "s2")).error().text(), "RUN_OWNER_MISMATCH");

  RunAdmission g = request("g1", std::nullopt);
  g.origin = RunOrigin::gateway;
  // The gateway run goes into s2 because s1 still has the open run of i1 and would answer
  // RUN_BUSY. The lookup below then names the right session, so its refusal is due to the gateway
  // origin.
  g.session_id = "s2";
  ASSERT_TRUE(await(admit_run(db, g, kQueueOn)).ok());
  EXPECT_EQ(await(resolve_run_for_input(db, "g1", "s2")).error().text(), "RUN_OWNER_MISMATCH");
  RunStore store(db);
  EXPECT_EQ(await(store.load("nope")).error().text(), "RUN_NOT_FOUND: 执行记录不存在");
}

TEST_F(AdmissionTest, SettlingTwiceClosesOnceAndSettlesTheBoundQueueInput) {
  sql("INSERT INTO session_inputs(input_id,session_id,status,draft_json) VALUES('q1','s1',"
      "'pending','{\"inputId\":\"q1\",\"sessionId\":\"s1\",\"content\":\"c\",\"config\":{}}')");
  AdmissionContext head;
  head.queue_bound = true;
  auto run = admit(request("q1", "u1"), head);
  ASSERT_TRUE(run.ok()) << run.error().text();
  // The queue row is tied to the run and set to dispatching by hand. Settling the run must then
  // turn this row to failed and pause the queue, as checked below.
  sql("UPDATE session_inputs SET status='dispatching',run_id='" + run->run_id +
      "',revision=1 WHERE input_id='q1'");

  // The caller passes the run revision it knows. The run is at 0, so 5 is refused as stale and
  // nothing is closed.
  EXPECT_EQ(await(settle_run_inputs(db, run->run_id, 5)).error().text(),
            "RUN_STALE: 不能将已派发输入标为未发送");
  auto closed = await(settle_run_inputs(db, run->run_id, 0));
  ASSERT_TRUE(closed.ok()) << closed.error().text();
  EXPECT_EQ(closed->phase, RunPhase::closed);
  EXPECT_EQ(closed->revision, 1u);
  EXPECT_EQ(closed->terminal->reason, RunTerminalReason::not_sent);
  EXPECT_EQ(sql_text("SELECT status FROM session_inputs WHERE input_id='q1'"), "failed");
  EXPECT_EQ(sql_text("SELECT queue_pause_reason FROM sessions WHERE id='s1'"), "not_sent");
  const std::int64_t queue_revision = sql_i64("SELECT queue_revision FROM sessions WHERE id='s1'");

  // The repeat passes 0 again although closing raised the run to 1. It is accepted as the same
  // request and returns the closed run, with neither revision moving. Passing 1, the revision the
  // run now has, is refused, as the last check shows.
  auto again = await(settle_run_inputs(db, run->run_id, 0));
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_EQ(*again, *closed);
  EXPECT_EQ(sql_i64("SELECT revision FROM session_run_checkpoints"), 1);
  EXPECT_EQ(sql_i64("SELECT queue_revision FROM sessions WHERE id='s1'"), queue_revision);
  EXPECT_EQ(await(settle_run_inputs(db, run->run_id, 1)).error().text(),
            "RUN_STALE: 不能将已派发输入标为未发送");
}

TEST_F(AdmissionTest, SettlingADispatchedRunIsRefusedAndChangesNothing) {
  auto run = await(admit_run(db, request("i1", "u1"), kQueueOn));
  ASSERT_TRUE(run.ok());
  // The change raises the run from revision 0 to 1, and the call below passes 1. The revision
  // therefore matches, and the refusal can only come from the leg and the running phase.
  change(run->run_id, [](RunCheckpoint& r) {
    r.phase = RunPhase::running;
    r.legs = {RunLeg{"leg", "i1", "inst", "m1", false, true, std::nullopt, std::nullopt, 0}};
  });
  EXPECT_EQ(await(settle_run_inputs(db, run->run_id, 1)).error().text(),
            "RUN_STALE: 执行已绑定实例或不处于准备阶段");
  EXPECT_EQ(sql_text("SELECT phase FROM session_run_checkpoints"), "running");
}

}  // namespace
}  // namespace corvane::services::run_store

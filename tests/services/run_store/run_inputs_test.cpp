// Session inputs as the run store sees them: queue snapshots and their unsettled flags, the
// queue's admission guard, pauses, and how inputs bound to a run follow every change of it.
#include "services/run_store/run_inputs.h"

#include <mutex>

#include "core/time_util.h"
#include "services/run_store/run_store.h"
#include "services/run_store/run_test_util.h"
#include "support/recording_sink.h"

namespace corvane::services::run_store {
namespace {

// The ids go in unescaped, and add_input puts the result between single quotes in SQL, so they
// must be free of quotes and backslashes. The input id has to equal the row's own, or the snapshot
// refuses the row.
std::string draft(const std::string& input_id, const std::string& session_id) {
  return R"({"inputId":")" + input_id + R"(","sessionId":")" + session_id +
         R"(","content":"hi","blocks":null,"config":{"projectPath":"/p","endpointId":"e1",)"
         R"("modelId":"m1","auto":false,"fingerprint":"f"}})";
}

// All rows belong to session s1. The helpers copy their arguments into the callback that db->run
// calls with a connection, then wait for its result, so each test reads as a plain sequence of
// steps.
class RunInputsTest : public RunDbTest {
 protected:
  void SetUp() override {
    RunDbTest::SetUp();
    if (HasFatalFailure()) return;
    add_session("s1", "2024-01-01 00:00:00", "2024-01-01 00:00:00");
  }

  static RunCheckpoint run(std::string id, RunPhase phase = RunPhase::running) {
    RunCheckpoint r;
    r.run_id = std::move(id);
    r.session_id = "s1";
    // Only a label here: add_input ties a row to its run through the run_id column, and its input
    // ids need not match this one.
    r.input_id = "in-" + r.run_id;
    r.endpoint_id = "e1";
    r.admission_model_id = "m1";
    r.model_id = "m1";
    r.phase = phase;
    return r;
  }
  // Each call makes a new leg id. A test that needs the same leg before and after a change must
  // copy the leg, not call this twice.
  static RunLeg leg(bool dispatched) {
    RunLeg l;
    l.leg_id = new_record_id();
    l.instance_id = "inst";
    l.model_id = "m1";
    l.dispatched = dispatched;
    return l;
  }

  // One session_inputs row; `run_id` empty for none.
  void add_input(const std::string& input_id, const std::string& status,
                 const std::string& run_id = "", bool dispatched = false,
                 const std::string& purpose = "queue", bool reviewed = false) {
    // NULL has to stand without quotes, or the row would point to a run with the id "NULL".
    std::string run_sql = run_id.empty() ? "NULL" : "'" + run_id + "'";
    sql("INSERT INTO session_inputs(input_id,session_id,status,run_id,dispatched,draft_json,"
        "reviewed,purpose) VALUES('" +
        input_id + "','s1','" + status + "'," + run_sql + "," + (dispatched ? "1" : "0") + ",'" +
        draft(input_id, "s1") + "'," + (reviewed ? "1" : "0") + ",'" + purpose + "')");
  }

  std::string input_status(const std::string& input_id) {
    // Status and dispatched flag as one text, such as "dispatching/1", so one comparison covers
    // both.
    return sql_text("SELECT status || '/' || dispatched FROM session_inputs WHERE input_id='" +
                    input_id + "'");
  }
  std::int64_t queue_revision() {
    return sql_i64("SELECT queue_revision FROM sessions WHERE id='s1'");
  }

  Result<QueueSnapshot> snapshot(const std::string& session = "s1") {
    return await(db->run([session](db::Connection& c) { return read_queue_snapshot(c, session); }));
  }
  Status admission(std::optional<std::string> head, bool queue_on = true) {
    // The view must point into the captured copy of head, which lives as long as the callback. An
    // absent head means a direct prompt, not one taken from the queue.
    return await(db->run([head, queue_on](db::Connection& c) -> Status {
      std::optional<std::string_view> h;
      if (head) h = *head;
      return check_queue_admission(c, "s1", h, queue_on);
    }));
  }
  // Hands over both states without saving the run, so the tests see only what happens to the
  // inputs, the pause and the queue revision.
  Status sync(const RunCheckpoint& before, const RunCheckpoint& after) {
    return await(db->run([before, after](db::Connection& c) -> Status {
      return sync_run_inputs(c, before, after);
    }));
  }
};

TEST_F(RunInputsTest, DeliveryTextsRoundTripAndUnknownTextIsRefused) {
  // Goes over each status, so a text that is written but not read back the same way shows here.
  for (auto v :
       {InputDelivery::pending, InputDelivery::dispatching, InputDelivery::delivered,
        InputDelivery::delivery_unknown, InputDelivery::failed, InputDelivery::cancelled}) {
    auto back = input_delivery_from_text(to_text(v));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, v);
  }
  auto bad = input_delivery_from_text("done");
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().text().find("unknown variant `done`"), std::string::npos);
}

TEST_F(RunInputsTest, SnapshotDerivesUnsettledPerStatusAndLeavesSteeringOut) {
  // Two runs, one open and one closed, because a delivered input is unsettled only as long as its
  // run is open: the same status gives true for c and false for d.
  insert(run("open"));
  insert(run("done", RunPhase::closed));
  add_input("a-pending", "pending");
  add_input("b-dispatching", "dispatching", "open", true);
  add_input("c-delivered-open", "delivered", "open", true);
  add_input("d-delivered-closed", "delivered", "done", true);
  add_input("e-unknown", "delivery_unknown", "done", true);
  // Differs from the row before only in the reviewed flag, which is what settles a delivery of
  // unknown outcome.
  add_input("f-unknown-reviewed", "delivery_unknown", "done", true, "queue", true);
  add_input("g-failed", "failed");
  add_input("h-cancelled", "cancelled");
  // Pending and bound to an open run, so only its purpose keeps it out of the snapshot.
  add_input("z-steer", "pending", "open", false, "steering");
  sql("UPDATE sessions SET queue_paused=1,queue_pause_reason='user',queue_revision=7");

  auto snap = snapshot();
  ASSERT_TRUE(snap.ok()) << snap.error().text();
  EXPECT_TRUE(snap->paused);
  EXPECT_EQ(snap->pause_reason, "user");
  EXPECT_EQ(snap->revision, 7u);
  const std::vector<std::pair<std::string, bool>> expected = {
      {"a-pending", true},           {"b-dispatching", true}, {"c-delivered-open", true},
      {"d-delivered-closed", false}, {"e-unknown", true},     {"f-unknown-reviewed", false},
      {"g-failed", false},           {"h-cancelled", false}};
  ASSERT_EQ(snap->inputs.size(), expected.size());
  // Checks position as well as flag: the inputs come in the order they were added.
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(snap->inputs[i].input_id, expected[i].first);
    EXPECT_EQ(snap->inputs[i].unsettled, expected[i].second) << expected[i].first;
  }

  const auto json = snap->serialize();
  std::vector<std::string> keys;
  // Walks the keys in stored order, so this fixes their order too. They are not alphabetical, so
  // serialize has to use a type that keeps insertion order.
  for (auto it = json.begin(); it != json.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"sessionId", "revision", "paused", "pauseReason", "inputs"}));
  const auto& first = json["inputs"][0];
  keys.clear();
  for (auto it = first.begin(); it != first.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"sequence", "revision", "status", "runId", "dispatched",
                                            "draft", "createdAt", "unsettled", "reviewed"}));
  EXPECT_EQ(first["draft"]["inputId"], "a-pending");
  // The key is present with null when no run is bound; it is not left out.
  EXPECT_TRUE(first["runId"].is_null());
}

// The open queue the guards and the claim read: every input that holds the queue up, and those
// of the named run, never a row its stored status calls settled; a row it cannot judge that way
// is read as strictly as in the snapshot.
TEST_F(RunInputsTest, OpenQueueKeepsWhatHoldsTheQueueAndReadsNothingSettled) {
  insert(run("open"));
  insert(run("done", RunPhase::closed));
  add_input("a-pending", "pending");
  add_input("b-dispatching", "dispatching", "open", true);
  add_input("c-delivered-open", "delivered", "open", true);
  add_input("d-delivered-closed", "delivered", "done", true);
  add_input("e-unknown", "delivery_unknown", "done", true);
  add_input("f-unknown-reviewed", "delivery_unknown", "done", true, "queue", true);
  add_input("g-failed", "failed");
  add_input("h-cancelled", "cancelled");
  add_input("z-steer", "pending", "open", false, "steering");
  // Settled by its stored columns: its draft is never parsed.
  add_input("i-cancelled-damaged", "cancelled");
  sql("UPDATE session_inputs SET draft_json='{' WHERE input_id='i-cancelled-damaged'");
  sql("UPDATE sessions SET queue_paused=1,queue_pause_reason='user',queue_revision=7");

  // A run id asks for that run's own inputs as well, settled or not; nullopt asks only for what
  // holds the queue up.
  auto open = [this](std::optional<std::string> run_id) {
    return await(db->run([run_id](db::Connection& c) { return db::read_open_queue(c, "s1", run_id); }));
  };
  auto ids = [](const QueueSnapshot& q) {
    std::vector<std::string> out;
    // Marks settled rows in the text, so one list comparison checks selection, order and flag
    // together.
    for (const QueuedInput& in : q.inputs) out.push_back(in.input_id + (in.unsettled ? "" : " settled"));
    return out;
  };
  auto plain = open(std::nullopt);
  ASSERT_TRUE(plain.ok()) << plain.error().text();
  EXPECT_TRUE(plain->paused);
  EXPECT_EQ(plain->pause_reason, "user");
  EXPECT_EQ(plain->revision, 7u);
  // Left out are d (its run is closed), f (reviewed), g, h and i (failed or cancelled) and the
  // steering input z.
  EXPECT_EQ(ids(*plain), (std::vector<std::string>{"a-pending", "b-dispatching", "c-delivered-open", "e-unknown"}));
  auto of_run = open("done");
  ASSERT_TRUE(of_run.ok()) << of_run.error().text();
  // Naming the closed run brings back its settled rows d and f in their places, while e, which
  // belongs to it too but holds the queue anyway, appears once.
  EXPECT_EQ(ids(*of_run), (std::vector<std::string>{"a-pending", "b-dispatching", "c-delivered-open",
                                                    "d-delivered-closed settled", "e-unknown",
                                                    "f-unknown-reviewed settled"}));
  // The full snapshot still reads every row, and fails on the damaged one.
  EXPECT_EQ(snapshot().error().text(), "QUEUE_INPUT_INVALID");

  // Each entry damages one stored row, names the error the read must give, and holds the statement
  // that repairs the row. The two that store a value the table's own checks would reject switch
  // those checks off for that one update.
  struct Damage {
    const char* name;
    std::string sql;
    std::string undo;
    std::string error;
  } damages[] = {
      {"a pending draft that is not JSON", "UPDATE session_inputs SET draft_json='{' WHERE input_id='a-pending'",
       "UPDATE session_inputs SET draft_json='" + draft("a-pending", "s1") + "' WHERE input_id='a-pending'",
       "QUEUE_INPUT_INVALID"},
      {"a status nobody knows",
       "PRAGMA ignore_check_constraints=ON; UPDATE session_inputs SET status='sent' WHERE input_id='g-failed'; "
       "PRAGMA ignore_check_constraints=OFF;",
       "UPDATE session_inputs SET status='failed' WHERE input_id='g-failed'",
       "unknown variant `sent`, expected one of `pending`, `dispatching`, `delivered`, `delivery_unknown`, "
       "`failed`, `cancelled`"},
      {"a reviewed flag that is not a number",
       "PRAGMA ignore_check_constraints=ON; UPDATE session_inputs SET reviewed='x' WHERE "
       "input_id='f-unknown-reviewed'; PRAGMA ignore_check_constraints=OFF;",
       "UPDATE session_inputs SET reviewed=1 WHERE input_id='f-unknown-reviewed'",
       "Invalid column type Text at index: 8, name: reviewed"},
  };
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.name);
    sql(d.sql);
    auto read = open(std::nullopt);
    // Repaired before the assertions, which may leave the test. The read after them must succeed
    // again, so the next entry is judged on its own damage alone.
    sql(d.undo);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().text(), d.error);
    ASSERT_TRUE(open(std::nullopt).ok());
  }
}

TEST_F(RunInputsTest, SnapshotRefusals) {
  EXPECT_EQ(snapshot("nobody").error().text(), "QUEUE_SESSION_UNAVAILABLE");

  // One row goes through the faults in turn, and each step mends the one before: broken JSON, then
  // a draft with another id, then a delivered status without a run, then a run that doesn't exist.
  // Each error is thus reached only after the earlier checks pass.
  add_input("x", "pending");
  sql("UPDATE session_inputs SET draft_json='{\"inputId\":\"x\"' WHERE input_id='x'");
  EXPECT_EQ(snapshot().error().text(), "QUEUE_INPUT_INVALID");

  // Well-formed this time, but the draft names another input than the row that holds it.
  sql("UPDATE session_inputs SET draft_json='" + draft("other", "s1") + "' WHERE input_id='x'");
  EXPECT_EQ(snapshot().error().text(), "QUEUE_INPUT_IDENTITY_MISMATCH");

  // The id is right again. A delivered input cannot be judged without its run, so a missing run id
  // is an error and not "settled".
  sql("UPDATE session_inputs SET draft_json='" + draft("x", "s1") +
      "',status='delivered' WHERE input_id='x'");
  EXPECT_EQ(snapshot().error().text(), "QUEUE_RUN_MISSING");

  // A delivered input whose run row is gone: the run store's own answer.
  sql("PRAGMA foreign_keys=OFF; UPDATE session_inputs SET run_id='gone' WHERE input_id='x'; PRAGMA foreign_keys=ON;");
  EXPECT_EQ(snapshot().error().text(), "RUN_NOT_FOUND: 执行记录不存在");
}

TEST_F(RunInputsTest, AdmissionGuardTable) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    // The queue input that asks to be sent, or nullopt for a prompt that doesn't come from the
    // queue.
    std::optional<std::string> head;
    bool queue_on;
    std::string expected;  // empty: admitted
  };
  const std::string pending = "QUEUE_PENDING: 会话已有待发输入，请加入队尾或先核对队列";
  const std::string paused = "QUEUE_PAUSED: 请在桌面端核对并继续队列";
  const std::string review = "QUEUE_DELIVERY_REVIEW_REQUIRED: 请先核对已开始交付的输入";
  const std::string steer = "STEER_DELIVERY_REVIEW_REQUIRED: 请先核对交付不明的引导";
  auto none = [] {};
  const std::vector<Case> cases = {
      {"empty queue", none, std::nullopt, true, ""},
      {"pending input blocks a direct prompt", [this] { add_input("q1", "pending"); }, std::nullopt,
       true, pending},
      {"settled inputs do not block",
       [this] {
         // Both rows are settled, so for the guard this queue is as good as empty.
         add_input("q1", "failed");
         add_input("q2", "cancelled");
       },
       std::nullopt, true, ""},
      {"paused queue", [this] { sql("UPDATE sessions SET queue_paused=1"); }, std::nullopt, true,
       paused},
      {"head admitted",
       [this] {
         // q1 is the first unsettled input, so it may go even though q2 waits behind it.
         add_input("q1", "pending");
         add_input("q2", "pending");
       },
       std::string("q1"), true, ""},
      {"second input cannot overtake the head",
       [this] {
         // The same queue as above, asked for q2: q1 is still unsettled ahead of it.
         add_input("q1", "pending");
         add_input("q2", "pending");
       },
       std::string("q2"), true, pending},
      {"head behind a dispatching input",
       [this] {
         // q0 is already on its way but not settled, so it counts as the head and q1 has to wait
         // although it is the first pending one.
         insert(run("r0"));
         add_input("q0", "dispatching", "r0", true);
         add_input("q1", "pending");
       },
       std::string("q1"), true, pending},
      {"unknown head", none, std::string("q9"), true, pending},
      {"queue off: a plain pending input does not block",
       [this] {
         // With the queue off and no head given, neither the waiting input nor the pause matters.
         add_input("q1", "pending");
         sql("UPDATE sessions SET queue_paused=1");
       },
       std::nullopt, false, ""},
      {"queue off: a delivery that began must be reviewed",
       [this] {
         // Unlike a pending input, this one may already have reached the model, so it blocks even
         // with the queue off until someone has reviewed it.
         insert(run("r0", RunPhase::closed));
         add_input("q1", "delivery_unknown", "r0", true);
       },
       std::nullopt, false, review},
      {"queue off does not apply to a queue head",
       [this] {
         // Same state as the row that passed with the queue off, but now a head is named: the
         // pause applies again.
         add_input("q1", "pending");
         sql("UPDATE sessions SET queue_paused=1");
       },
       std::string("q1"), false, paused},
      {"unreviewed steering delivery comes first",
       [this] {
         // The queue is paused as well, and the steering error is the one returned, so steering is
         // checked before the pause.
         insert(run("r0", RunPhase::closed));
         add_input("st", "delivery_unknown", "r0", true, "steering");
         sql("UPDATE sessions SET queue_paused=1");
       },
       std::nullopt, true, steer},
      {"reviewed steering delivery passes",
       [this] {
         // The only difference from the blocked steering delivery, pause aside, is the last
         // argument, reviewed.
         insert(run("r0", RunPhase::closed));
         add_input("st", "delivery_unknown", "r0", true, "steering", true);
       },
       std::nullopt, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one database, so each starts from an empty queue. Inputs go first, because
    // they refer to the runs.
    sql("DELETE FROM session_inputs; DELETE FROM session_run_checkpoints; "
        "UPDATE sessions SET queue_paused=0,queue_pause_reason=NULL");
    c.setup();
    Status s = admission(c.head, c.queue_on);
    // Success becomes the empty string, which is how the table writes "admitted".
    EXPECT_EQ(s.ok() ? std::string() : s.error().text(), c.expected);
  }
}

TEST_F(RunInputsTest, PauseKeepsConfigurationChangedAndAlwaysRaisesTheRevision) {
  auto pause = [&](const std::string& session, const std::string& reason) {
    return await(db->run(
        [session, reason](db::Connection& c) { return pause_session_queue(c, session, reason); }));
  };
  ASSERT_TRUE(pause("s1", "user").ok());
  EXPECT_EQ(pause_state(), "1:user");
  EXPECT_EQ(queue_revision(), 1);
  // Pausing a paused queue is no error: the newer reason replaces the older one.
  ASSERT_TRUE(pause("s1", "restart").ok());
  EXPECT_EQ(pause_state(), "1:restart");
  // Written by SQL, so this step adds nothing to the revision; the 3 below comes from the three
  // pause calls alone.
  sql("UPDATE sessions SET queue_pause_reason='configuration_changed'");
  ASSERT_TRUE(pause("s1", "error").ok());
  // This reason must outlast later ones, yet the revision still rises, so whoever compares
  // revisions notices the call.
  EXPECT_EQ(pause_state(), "1:configuration_changed");
  EXPECT_EQ(queue_revision(), 3);
  EXPECT_EQ(pause("gone", "user").error().text(), "RUN_SESSION_UNAVAILABLE");
}

// One save of a run with a bound queue input: how the input, the queue revision and the pause
// follow.
TEST_F(RunInputsTest, QueueInputFollowsItsRunTable) {
  struct Case {
    const char* name;
    // Both start as equal copies of one open run. A row edits before as well as after, since the
    // transition depends on what was already true.
    std::function<void(RunCheckpoint& before, RunCheckpoint& after)> change;
    std::string input_status;  // status and dispatched before
    std::string expected_input;
    std::int64_t revision_delta;
    std::string expected_pause;
  };
  // Makes a new event id on each call; no row here looks at it.
  auto terminal = [](RunTerminalReason reason) { return RunTerminal{new_record_id(), reason}; };
  const std::vector<Case> cases = {
      {"a step changes nothing",
       [](RunCheckpoint& b, RunCheckpoint& a) {
         // The legs are equal on both sides, so the step number is the only difference, and that
         // must not touch the queue.
         b.legs = {leg(true)};
         a.legs = b.legs;
         a.last_step_no = 3;
       },
       "dispatching/1", "dispatching/1", 0, "0:-"},
      {"dispatching a leg marks the input sent",
       [](RunCheckpoint& b, RunCheckpoint& a) {
         // after takes over the same leg and flips its dispatched flag. The input follows, and
         // that one change raises the revision by 1.
         b.legs = {leg(false)};
         a.legs = {b.legs[0]};
         a.legs[0].dispatched = true;
       },
       "dispatching/0", "dispatching/1", 1, "0:-"},
      {"acknowledged input, run completes",
       [&](RunCheckpoint& b, RunCheckpoint& a) {
         // The row itself stays as it is, but a delivered input stops being unsettled when its run
         // closes, and the revision rises by 1.
         b.legs = {leg(true)};
         a.legs = b.legs;
         a.phase = RunPhase::closed;
         a.terminal = terminal(RunTerminalReason::completed);
       },
       "delivered/1", "delivered/1", 1, "0:-"},
      {"sent without acknowledgement, run completes",
       [&](RunCheckpoint& b, RunCheckpoint& a) {
         // The run completed, yet nobody acknowledged the input, so its delivery counts as
         // unknown. A completed run does not pause the queue.
         b.legs = {leg(true)};
         a.legs = b.legs;
         a.phase = RunPhase::closed;
         a.terminal = terminal(RunTerminalReason::completed);
       },
       "dispatching/1", "delivery_unknown/1", 1, "0:-"},
      {"never sent, closed as not sent",
       [&](RunCheckpoint& b, RunCheckpoint& a) {
         // No leg at all, so the input certainly never went out and becomes failed. The revision
         // rises by 2: once for the input, once for the pause.
         b.phase = RunPhase::preparing;
         a.phase = RunPhase::closed;
         a.terminal = terminal(RunTerminalReason::not_sent);
       },
       "dispatching/0", "failed/0", 2, "1:not_sent"},
      {"acknowledged, closed without a terminal",
       [&](RunCheckpoint& b, RunCheckpoint& a) {
         // Closed with no reason on record. The queue cannot tell how the run ended, so it pauses,
         // with delivery_unknown as the reason.
         b.legs = {leg(true)};
         a.legs = b.legs;
         a.phase = RunPhase::closed;
       },
       "delivered/1", "delivered/1", 2, "1:delivery_unknown"},
      {"error recorded while the run is open",
       [&](RunCheckpoint& b, RunCheckpoint& a) {
         // The pause comes as soon as the error is recorded, while the input waits for the run to
         // close. Only the pause counts, hence 1.
         b.legs = {leg(true)};
         a.legs = b.legs;
         a.phase = RunPhase::finalizing;
         a.terminal = terminal(RunTerminalReason::error);
       },
       "dispatching/1", "dispatching/1", 1, "1:error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The revision goes back to 0 as well, so the value read after the sync is the row's delta.
    sql("DELETE FROM session_inputs; DELETE FROM session_run_checkpoints; "
        "UPDATE sessions SET queue_paused=0,queue_pause_reason=NULL,queue_revision=0");
    RunCheckpoint before = run("r1");
    RunCheckpoint after = before;
    c.change(before, after);
    insert(before);
    // Splits "dispatching/1" into the status and the flag for the inserted row.
    const auto slash = c.input_status.find('/');
    add_input("q1", c.input_status.substr(0, slash), "r1", c.input_status.substr(slash + 1) == "1");
    Status s = sync(before, after);
    ASSERT_TRUE(s.ok()) << s.error().text();
    EXPECT_EQ(input_status("q1"), c.expected_input);
    EXPECT_EQ(queue_revision(), c.revision_delta);
    EXPECT_EQ(pause_state(), c.expected_pause);
  }
}

TEST_F(RunInputsTest, RunWithoutQueueInputPausesOnlyOverAnUnsettledQueue) {
  RunCheckpoint before = run("r1");
  RunCheckpoint after = before;
  after.terminal = RunTerminal{new_record_id(), RunTerminalReason::error};
  insert(before);
  // No inputs at all, so there is nothing to hold back and the error leaves the queue running.
  ASSERT_TRUE(sync(before, after).ok());
  EXPECT_EQ(pause_state(), "0:-");

  // Not bound to r1. Repeating the same transition now pauses the queue, because something is
  // waiting, but the waiting input itself stays as it was.
  add_input("q-other", "pending");
  ASSERT_TRUE(sync(before, after).ok());
  EXPECT_EQ(pause_state(), "1:error");
  EXPECT_EQ(input_status("q-other"), "pending/0");
}

TEST_F(RunInputsTest, GatewayRunsTouchNoInputs) {
  RunCheckpoint before = run("r1");
  before.origin = RunOrigin::gateway;
  insert(before);
  // For a local run this ending would turn the input into delivery_unknown, cancel or mark the
  // steering one and pause the queue. With a gateway origin the sync leaves all of it alone.
  add_input("q1", "dispatching", "r1", true);
  add_input("st", "pending", "r1", true, "steering");
  RunCheckpoint after = before;
  after.phase = RunPhase::closed;
  after.terminal = RunTerminal{new_record_id(), RunTerminalReason::error};
  ASSERT_TRUE(sync(before, after).ok());
  EXPECT_EQ(input_status("q1"), "dispatching/1");
  EXPECT_EQ(input_status("st"), "pending/1");
  EXPECT_EQ(queue_revision(), 0);
}

TEST_F(RunInputsTest, EndingRunSettlesItsSteeringInputsAndPausesOnce) {
  RunCheckpoint before = run("r1");
  before.legs = {leg(true)};
  insert(before);
  insert(run("r2", RunPhase::closed));
  // Four fates: sent without an answer becomes unknown, unsent is cancelled, delivered stays, and
  // the input of another run is not touched.
  add_input("st-sent", "dispatching", "r1", true, "steering");
  add_input("st-unsent", "pending", "r1", false, "steering");
  add_input("st-done", "delivered", "r1", true, "steering");
  add_input("st-other", "pending", "r2", false, "steering");
  // Sets the reason but not the paused flag, so the check below shows that the flag goes up while
  // this reason is kept.
  sql("UPDATE sessions SET queue_pause_reason='configuration_changed'");

  RunCheckpoint after = before;
  // The phase is still running: being put under recovery is enough for the steering inputs to be
  // settled.
  after.recovery_pending = true;
  ASSERT_TRUE(sync(before, after).ok());
  EXPECT_EQ(input_status("st-sent"), "delivery_unknown/1");
  EXPECT_EQ(input_status("st-unsent"), "cancelled/0");
  EXPECT_EQ(input_status("st-done"), "delivered/1");
  EXPECT_EQ(input_status("st-other"), "pending/0");
  EXPECT_EQ(pause_state(), "1:configuration_changed");
  // Two settled inputs and the pause together raise the revision once, not three times.
  EXPECT_EQ(queue_revision(), 1);

  // The same state saved again moves nothing.
  ASSERT_TRUE(sync(after, after).ok());
  EXPECT_EQ(queue_revision(), 1);
}

// A user stop pauses the queue and leaves the run's steering to the run's own end (a dispatched
// input may still be acknowledged), unless the run belongs to another session or the gateway or
// the session has moved on to a later run (created later; the later row on a tie of times).
TEST_F(RunInputsTest, PauseAfterStopRefusesStaleOrForeignRuns) {
  add_session("s2", "2024-01-01 00:00:00", "2024-01-01 00:00:00");
  auto stop = [&](const std::string& session, const std::string& run_id) {
    return await(db->run([session, run_id](db::Connection& c) {
      return pause_queue_after_stop(c, session, run_id);
    }));
  };
  insert(run("r1", RunPhase::closed));
  insert(run("r0", RunPhase::closed));
  // r1 gets the later time although it was inserted first. The two times are written in different
  // forms, and compared as plain text the "T" of r0 would sort after the space of r1 and make r0
  // look later.
  sql("UPDATE session_run_checkpoints SET created_at='2024-01-01 00:00:05' WHERE run_id='r1'");
  // Inserted later but written as an earlier time: not a later run.
  sql("UPDATE session_run_checkpoints SET created_at='2024-01-01T00:00:04Z' WHERE run_id='r0'");
  add_input("st-sent", "dispatching", "r1", true, "steering");
  add_input("st-unsent", "pending", "r1", false, "steering");
  add_input("st-other", "pending", "r0", false, "steering");

  // The run exists but belongs to s1, so s2 may not pause its queue on account of it.
  EXPECT_EQ(stop("s2", "r1").error().text(), "STEER_OWNER_MISMATCH");
  // Here the session does match, so the refusal comes from the gateway origin alone.
  RunCheckpoint gateway = run("rg", RunPhase::closed);
  gateway.session_id = "s2";
  gateway.origin = RunOrigin::gateway;
  insert(gateway);
  EXPECT_EQ(stop("s2", "rg").error().text(), "STEER_OWNER_MISMATCH");
  EXPECT_EQ(pause_state(), "0:-");
  ASSERT_TRUE(stop("s1", "r1").ok());
  EXPECT_EQ(pause_state(), "1:user");
  // The stop leaves all three steering inputs as they were, unlike the sync of an ending run,
  // which settles them.
  EXPECT_EQ(input_status("st-sent"), "dispatching/1");
  EXPECT_EQ(input_status("st-unsent"), "pending/0");
  EXPECT_EQ(input_status("st-other"), "pending/0");

  const std::string stale = "RUN_RECOVERY_STALE: 会话已有后续回合，不能由旧操作暂停";
  // r1 was created a second after r0, so a late stop for r0 must not pause the queue of the newer
  // turn.
  EXPECT_EQ(stop("s1", "r0").error().text(), stale);
  insert(run("r2", RunPhase::closed));
  // Same time as r1, so only the order of the rows decides, and r2 was added later. The stop that
  // worked for r1 before is now stale.
  sql("UPDATE session_run_checkpoints SET created_at='2024-01-01 00:00:05' WHERE run_id='r2'");
  EXPECT_EQ(stop("s1", "r1").error().text(), stale);
  // Makes r1 the latest run again, so the last stop depends only on the pause reason.
  sql("DELETE FROM session_run_checkpoints WHERE run_id='r2'");

  sql("UPDATE sessions SET queue_pause_reason='configuration_changed'");
  ASSERT_TRUE(stop("s1", "r1").ok());
  EXPECT_EQ(pause_state(), "1:configuration_changed");
}

TEST_F(RunInputsTest, SteeringInputsOfOneRun) {
  insert(run("r1"));
  insert(run("r2", RunPhase::closed));
  add_input("a", "pending", "r1", false, "steering");
  add_input("b", "delivered", "r2", true, "steering");
  add_input("c", "dispatching", "r1", true, "steering");
  add_input("q", "dispatching", "r1", true, "queue");
  auto view = await(db->run([](db::Connection& c) -> Result<SteeringView> {
    // The run is loaded and its inputs are read on one connection within one callback; a failed
    // load is passed on as the result.
    auto r = load_run_checkpoint(c, "r1");
    if (!r) return std::move(r).error();
    return run_steering_inputs(c, *r);
  }));
  ASSERT_TRUE(view.ok()) << view.error().text();
  // b belongs to the other run and q is a queue input, so only a and c are left.
  ASSERT_EQ(view->inputs.size(), 2u);
  EXPECT_EQ(view->inputs[0].input_id, "a");
  EXPECT_EQ(view->inputs[1].input_id, "c");
  const auto json = view->serialize();
  EXPECT_EQ(json["run"]["runId"], "r1");
  // The run comes first in the output, ahead of the inputs.
  EXPECT_EQ(json.begin().key(), "run");
}

TEST_F(RunInputsTest, PublishEmitsTheSnapshotOrTheReadError) {
  add_input("q1", "pending");
  corvane::test::RecordingSink sink;
  await(publish_queue_state(sink, db, "s1"));
  // The publisher returns nothing to check, so a failed read has to reach the listener as an event
  // of its own.
  await(publish_queue_state(sink, db, "missing"));
  const auto events = sink.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].first, "chat://queue");
  EXPECT_EQ(events[0].second["sessionId"], "s1");
  EXPECT_EQ(events[0].second["inputs"][0]["draft"]["inputId"], "q1");
  EXPECT_EQ(events[1].first, "chat://queue-error");
  // The event carries a fixed text and the session id, not the QUEUE_SESSION_UNAVAILABLE that the
  // snapshot read itself gives for an unknown session.
  EXPECT_EQ(events[1].second,
            (nlohmann::json{{"error", "QUEUE_READ_FAILED: 队列状态需要重新读取"}, {"sessionId", "missing"}}));
}

TEST(QueueDraftMessage, DraftBecomesTheRunsUserMessage) {
  const auto draft = nlohmann::ordered_json::parse(
      R"({"inputId":"in-1","sessionId":"s1","content":"看看这个","blocks":[{"type":"image"}],)"
      R"("config":{"projectPath":"/p","endpointId":"e","modelId":"m","auto":false,"fingerprint":"f"}})");
  // The message takes over the draft's input id, so the queued input and the stored message can be
  // matched later.
  Message m = queue_draft_to_user_message(draft);
  EXPECT_EQ(m.id, "in-1");
  EXPECT_EQ(m.session_id, "s1");
  EXPECT_EQ(m.role, "user");
  EXPECT_EQ(m.content, "看看这个");
  ASSERT_TRUE(m.blocks.has_value());
  EXPECT_EQ((*m.blocks)[0]["type"], "image");
  // The draft has no time, so the conversion supplies one, and only its format can be checked.
  EXPECT_TRUE(parse_rfc3339(m.created_at).ok()) << m.created_at;
  EXPECT_FALSE(m.model || m.duration_ms || m.timing || m.usage);
  EXPECT_EQ(m.tokens_used, 0);

  auto without_blocks = draft;
  // A null in the draft must become an absent value, not a present one that holds JSON null.
  without_blocks["blocks"] = nullptr;
  EXPECT_FALSE(queue_draft_to_user_message(without_blocks).blocks.has_value());
}

}  // namespace
}  // namespace corvane::services::run_store

// The end of a run: terminal events, result messages, the result-owner claim and the close.
#include "services/run_store/terminal.h"

#include <limits>

#include "services/run_store/run_test_util.h"

namespace corvane::services::run_store {
namespace terminal_test {

// Takes a running run to its end and checks what is stored after each step. The usual path saves
// the result message under the reserved id, records a terminal event, which moves the run to
// finalizing, and then finalizes it with the same event id, which closes it. A lease naming run,
// leg and instance accompanies these calls and is checked against the run's last leg. The refusal
// tables shape a fresh run, make one call and compare the error text; the run must then equal the
// record inserted, its revision included.
constexpr const char* kStaleInstance = "RUN_STALE_INSTANCE: 执行实例或传输段已更换";
constexpr const char* kHandoff = "RUN_HANDOFF: 当前执行正在交接";

class TerminalTest : public RunDbTest {
 protected:
  void SetUp() override {
    RunDbTest::SetUp();
    if (HasFatalFailure()) return;
    add_session("s1", "2024-01-01 00:00:00", "2024-01-01 00:00:00");
    add_session("s2", "2024-01-01 00:00:00", "2024-01-01 00:00:00");
  }

  // A local run of s1 running on its one dispatched leg, with one reserved result id.
  static RunCheckpoint running_run(std::string run_id = "r1") {
    // The ids are derived from the run id: r2 gives in-r2, leg-r2 and msg-r2, while the instance
    // is inst-1 throughout. Tests that write a lease or a message id by hand rely on this pattern.
    RunCheckpoint r;
    r.run_id = run_id;
    r.session_id = "s1";
    r.input_id = "in-" + run_id;
    r.origin = RunOrigin::local_ui;
    r.endpoint_id = "e1";
    r.admission_model_id = "m1";
    r.model_id = "m1";
    r.phase = RunPhase::running;
    RunLeg leg;
    leg.leg_id = "leg-" + run_id;
    leg.instance_id = "inst-1";
    leg.model_id = "m1";
    leg.dispatched = true;
    r.legs.push_back(leg);
    r.result_message_ids = {"msg-" + run_id};
    return r;
  }

  static Message result_message(const RunCheckpoint& r, std::string content = "answer") {
    Message m;
    // Calling front() on an empty vector is undefined, so a run without reserved ids gets a
    // placeholder id instead.
    m.id = r.result_message_ids.empty() ? "none" : r.result_message_ids.front();
    m.session_id = r.session_id;
    m.role = "assistant";
    m.content = std::move(content);
    m.created_at = "2024-01-01T00:00:01+00:00";
    // The pairs become one JSON object and array() wraps it, giving a list with a single text
    // block. The block says "answer" whatever content is passed, so a message built with "other"
    // differs from the default one in its content alone.
    m.blocks = nlohmann::json::array({{{"type", "text"}, {"text", "answer"}}});
    return m;
  }

  // The bare store: these tests look at the run alone; the neighbours have their own tests.
  Result<RunCheckpoint> record(const RunLease& l, std::string id, RunTerminalReason reason,
                               bool output) {
    return await(record_run_terminal(db, l, std::move(id), reason, output, RunTransitionHooks{}));
  }
  Result<RunCheckpoint> finalize(const RunLease& l, std::string id) {
    return await(finalize_run(db, l, std::move(id), RunTransitionHooks{}));
  }
  Result<bool> save(const RunLease& l, const Message& m) {
    // The flag in the result tells a new row from a repeat: true when the message was stored,
    // false when the same message was already there.
    return await(save_run_result_message(db, l, m));
  }

  std::int64_t messages_with_id(const std::string& id) {
    return sql_i64("SELECT COUNT(*) FROM messages WHERE id='" + id + "'");
  }
  std::string queue_state(const std::string& session) {
    // Gives paused flag, reason and queue revision in one string, such as 1|result_save_failed|1.
    // In SQL, joining NULL to text gives NULL, so a missing reason has to become a dash first.
    return sql_text(
        "SELECT queue_paused || '|' || COALESCE(queue_pause_reason,'-') || '|' || "
        "queue_revision FROM sessions WHERE id='" +
        session + "'");
  }
};

std::string text_of(const Status& s) { return s.ok() ? "ok" : s.error().text(); }
template <class T>
std::string text_of(const Result<T>& r) {
  return r.ok() ? "ok" : r.error().text();
}

// ---- terminal events -------------------------------------------------------------------------

TEST_F(TerminalTest, RecordTerminalRefusalsLeaveTheRunAsItWas) {
  struct Case {
    const char* name;
    void (*shape)(RunCheckpoint&);
    bool use_other_lease;
    std::string event_id;
    RunTerminalReason reason;
    bool has_output;
    std::string expected;
  };
  constexpr auto kDone = RunTerminalReason::completed;
  // Apart from the case without a leg, a case departs from an acceptable call in one respect, so
  // its error can be tied to that. In the last one the id t1 matches, but the stored reason is
  // completed and the call says error.
  const std::vector<Case> cases = {
      {"empty event id", [](RunCheckpoint&) {}, false, "", kDone, true, "RUN_TERMINAL_ID_REQUIRED"},
      {"another leg's lease", [](RunCheckpoint&) {}, true, "t1", kDone, true, kStaleInstance},
      {"no leg yet",
       [](RunCheckpoint& r) {
         r.legs.clear();
         r.phase = RunPhase::preparing;
       },
       true, "t1", kDone, true, kStaleInstance},
      {"awaiting its retry", [](RunCheckpoint& r) { r.phase = RunPhase::awaiting_retry; }, false,
       "t1", kDone, true, kHandoff},
      {"still preparing", [](RunCheckpoint& r) { r.phase = RunPhase::preparing; }, false, "t1",
       kDone, true, "RUN_NOT_RUNNING"},
      {"under recovery", [](RunCheckpoint& r) { r.recovery_pending = true; }, false, "t1", kDone,
       true, "RUN_NOT_RUNNING"},
      {"output stored, terminal claims none", [](RunCheckpoint& r) { r.has_output = true; }, false,
       "t1", kDone, false, "RUN_OUTPUT_MANIFEST_CONFLICT"},
      {"another event already recorded",
       [](RunCheckpoint& r) {
         r.terminal = RunTerminal{"t0", RunTerminalReason::completed};
         r.phase = RunPhase::finalizing;
       },
       false, "t1", kDone, true, "RUN_TERMINAL_CONFLICT"},
      {"same event, other reason",
       [](RunCheckpoint& r) {
         r.terminal = RunTerminal{"t1", RunTerminalReason::completed};
         r.phase = RunPhase::finalizing;
       },
       false, "t1", RunTerminalReason::error, true, "RUN_TERMINAL_CONFLICT"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunCheckpoint r = running_run("r" + std::to_string(++n));
    r.session_id = "rs" + std::to_string(n);  // one open run per session
    add_session(r.session_id, "2024-01-01 00:00:00", "2024-01-01 00:00:00");
    c.shape(r);
    insert(r);
    // Built by hand because one case removes the legs. Such a run has no last leg to take a lease
    // from, and lease_of may only be used on a run that has one.
    RunLease l{r.run_id, "leg-" + r.run_id, "inst-1"};
    if (c.use_other_lease) l.instance_id = "inst-2";
    EXPECT_EQ(text_of(record(l, c.event_id, c.reason, c.has_output)), c.expected);
    EXPECT_EQ(load(r.run_id), r);
  }
}

// Recording the event withdraws the retry offer but keeps the reserved result id, because the
// event reports output. An exact repeat succeeds and leaves the revision at 1; a different reason
// or a different event id is a conflict.
TEST_F(TerminalTest, TerminalMovesToFinalizingOnceAndRepeatsWithoutWrite) {
  RunCheckpoint r = running_run();
  r.retry_offer = true;
  insert(r);
  auto first = record(lease_of(r), "t1", RunTerminalReason::completed, true);
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_EQ(first->phase, RunPhase::finalizing);
  EXPECT_EQ(first->terminal, (RunTerminal{"t1", RunTerminalReason::completed}));
  EXPECT_FALSE(first->retry_offer);
  EXPECT_EQ(first->result_message_ids, r.result_message_ids);
  EXPECT_EQ(first->revision, 1u);

  auto again = record(lease_of(r), "t1", RunTerminalReason::completed, true);
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_EQ(again->revision, 1u);
  EXPECT_EQ(sql_i64("SELECT revision FROM session_run_checkpoints WHERE run_id='r1'"), 1);

  EXPECT_EQ(text_of(record(lease_of(r), "t1", RunTerminalReason::error, true)),
            "RUN_TERMINAL_CONFLICT");
  EXPECT_EQ(text_of(record(lease_of(r), "t2", RunTerminalReason::completed, true)),
            "RUN_TERMINAL_CONFLICT");
}

// An event without output empties the list of reserved ids. Finalizing then has no message to wait
// for and closes the run, where a local run that still had an unsaved id would be refused with
// RUN_RESULT_NOT_SAVED.
TEST_F(TerminalTest, TerminalWithoutOutputDropsReservedResultAndClosesWithoutMessage) {
  RunCheckpoint r = running_run();
  insert(r);
  auto ended = record(lease_of(r), "t1", RunTerminalReason::cancelled, false);
  ASSERT_TRUE(ended.ok()) << ended.error().text();
  EXPECT_TRUE(ended->result_message_ids.empty());
  auto closed = finalize(lease_of(r), "t1");
  ASSERT_TRUE(closed.ok()) << closed.error().text();
  EXPECT_EQ(closed->phase, RunPhase::closed);
  EXPECT_EQ(messages_with_id("msg-r1"), 0);
}

TEST_F(TerminalTest, RevisionAtTheColumnLimitIsRefusedNotWrapped) {
  RunCheckpoint r = running_run();
  // The largest value the signed 64-bit column can hold. Recording the event would need one more,
  // which still fits the unsigned field in the record but not the column, so the call must refuse
  // before it stores anything.
  r.revision = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  insert(r);
  EXPECT_EQ(text_of(record(lease_of(r), "t1", RunTerminalReason::completed, true)),
            "RUN_REVISION_OVERFLOW");
  EXPECT_EQ(load("r1"), r);
}

// ---- finalisation ------------------------------------------------------------------------------

TEST_F(TerminalTest, FinalizeRefusalsKeepTheRunFinalizing) {
  struct Case {
    const char* name;
    void (*shape)(RunCheckpoint&);
    std::string event_id;
    std::string expected;
  };
  // The cases go from a missing event through a wrong id and a wrong phase to what still holds a
  // finalizing run: an open permission, question or compaction, or a result that is not stored.
  const std::vector<Case> cases = {
      {"no terminal", [](RunCheckpoint&) {}, "t1", "RUN_TERMINAL_MISSING"},
      {"other terminal id",
       [](RunCheckpoint& r) {
         r.terminal = RunTerminal{"t1", RunTerminalReason::completed};
         r.phase = RunPhase::finalizing;
       },
       "t2", "RUN_TERMINAL_MISMATCH"},
      {"still running with a terminal",
       [](RunCheckpoint& r) {
         r.terminal = RunTerminal{"t1", RunTerminalReason::completed};
       },
       "t1", "RUN_NOT_FINALIZING"},
      {"permission open",
       [](RunCheckpoint& r) {
         r.terminal = RunTerminal{"t1", RunTerminalReason::completed};
         r.phase = RunPhase::finalizing;
         // The reload blocker does not hold a run by itself, as the next test shows, so the open
         // permission is what causes this refusal.
         r.blockers = {RunBlockerKind::permission, RunBlockerKind::reload};
       },
       "t1", "RUN_PENDING_RESPONSE: 仍有问题、权限或压缩未结束"},
      {"question open",
       [](RunCheckpoint& r) {
         r.terminal = RunTerminal{"t1", RunTerminalReason::completed};
         r.phase = RunPhase::finalizing;
         r.blockers = {RunBlockerKind::question};
       },
       "t1", "RUN_PENDING_RESPONSE: 仍有问题、权限或压缩未结束"},
      {"compaction open",
       [](RunCheckpoint& r) {
         r.terminal = RunTerminal{"t1", RunTerminalReason::completed};
         r.phase = RunPhase::finalizing;
         r.blockers = {RunBlockerKind::compaction};
       },
       "t1", "RUN_PENDING_RESPONSE: 仍有问题、权限或压缩未结束"},
      {"result not stored",
       [](RunCheckpoint& r) {
         // The run keeps its reserved id from running_run and no message is stored under it, so
         // this otherwise finished run cannot close.
         r.terminal = RunTerminal{"t1", RunTerminalReason::completed};
         r.phase = RunPhase::finalizing;
       },
       "t1", "RUN_RESULT_NOT_SAVED: 结果尚未完整保存"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunCheckpoint r = running_run("f" + std::to_string(++n));
    r.session_id = "fs" + std::to_string(n);
    add_session(r.session_id, "2024-01-01 00:00:00", "2024-01-01 00:00:00");
    c.shape(r);
    insert(r);
    EXPECT_EQ(text_of(finalize(lease_of(r), c.event_id)), c.expected);
    EXPECT_EQ(load(r.run_id), r);
  }
}

TEST_F(TerminalTest, FinalizeClosesWhenNothingHoldsTheRun) {
  struct Case {
    const char* name;
    void (*shape)(RunCheckpoint&);
    bool store_result;
  };
  const std::vector<Case> cases = {
      {"local run with its result stored", [](RunCheckpoint&) {}, true},
      {"reload blocker only", [](RunCheckpoint& r) { r.blockers = {RunBlockerKind::reload}; },
       true},
      {"legacy question blocker only",
       [](RunCheckpoint& r) { r.blockers = {RunBlockerKind::legacy_question}; }, true},
      // A gateway run keeps no result message here; even a stray id is not waited for.
      {"gateway run", [](RunCheckpoint& r) { r.origin = RunOrigin::gateway; }, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunCheckpoint r = running_run("c" + std::to_string(++n));
    r.session_id = "cs" + std::to_string(n);
    add_session(r.session_id, "2024-01-01 00:00:00", "2024-01-01 00:00:00");
    r.retry_offer = true;
    c.shape(r);
    insert(r);
    // The gateway case skips this step, as a result message for such a run is refused. The lease
    // taken from the local r stays good through all the steps although the stored revision rises,
    // because a lease names the leg and instance and no revision.
    if (c.store_result) ASSERT_TRUE(save(lease_of(r), result_message(r)).ok());
    ASSERT_TRUE(record(lease_of(r), "t1", RunTerminalReason::completed, true).ok());
    auto closed = finalize(lease_of(r), "t1");
    ASSERT_TRUE(closed.ok()) << closed.error().text();
    EXPECT_EQ(closed->phase, RunPhase::closed);
    EXPECT_FALSE(closed->retry_offer);
    for (const RunLeg& leg : closed->legs) EXPECT_TRUE(leg.ended);
    EXPECT_EQ(load(r.run_id), *closed);

    // Finalising again with the same event is harmless; a late finalisation of another is not.
    auto again = finalize(lease_of(r), "t1");
    ASSERT_TRUE(again.ok()) << again.error().text();
    EXPECT_EQ(again->revision, closed->revision);
    // The closed run still remembers its event t1, so a call with t0 is refused even though the
    // run is already closed.
    EXPECT_EQ(text_of(finalize(lease_of(r), "t0")), "RUN_TERMINAL_MISMATCH");
  }
}

TEST_F(TerminalTest, TransitionsRunTheNeighboursHooksAndTheirRefusalRollsBack) {
  RunCheckpoint r = running_run();
  insert(r);
  std::vector<std::pair<RunPhase, RunPhase>> seen;
  bool refuse = false;
  RunTransitionHooks hooks;
  hooks.before_save = [&](db::Connection&, const RunCheckpoint& before,
                          const RunCheckpoint& after) -> Status {
    // The pair is noted before the refusal, so the refused attempt to close also appears in the
    // list. That is why the expected list has two entries while the stored run is still
    // finalizing.
    seen.emplace_back(before.phase, after.phase);
    if (refuse) return Error("QUEUE_INPUT_STALE", "");
    return {};
  };
  ASSERT_TRUE(save(lease_of(r), result_message(r)).ok());
  EXPECT_TRUE(seen.empty()) << "a result message concerns no neighbour";

  auto ended =
      await(record_run_terminal(db, lease_of(r), "t1", RunTerminalReason::completed, true, hooks));
  ASSERT_TRUE(ended.ok()) << ended.error().text();
  refuse = true;
  EXPECT_EQ(text_of(await(finalize_run(db, lease_of(r), "t1", hooks))), "QUEUE_INPUT_STALE");
  // The run must equal the record returned by the earlier step: still finalizing, with the same
  // revision and its legs not ended.
  EXPECT_EQ(load("r1"), *ended);
  const std::vector<std::pair<RunPhase, RunPhase>> expected = {
      {RunPhase::running, RunPhase::finalizing}, {RunPhase::finalizing, RunPhase::closed}};
  EXPECT_EQ(seen, expected);
}

TEST_F(TerminalTest, DefaultTransitionsKeepTheSessionInputsInStep) {
  RunCheckpoint r = running_run();
  insert(r);
  // An input that steers the running run r1 and has not been dispatched. It is tied to the run by
  // run_id, so the end of the run decides its fate.
  sql("INSERT INTO session_inputs (input_id, session_id, status, run_id, dispatched, draft_json, "
      "purpose) VALUES ('steer-1', 's1', 'pending', 'r1', 0, '{}', 'steering')");
  ASSERT_TRUE(save(lease_of(r), result_message(r)).ok());
  auto ended =
      await(record_run_terminal(db, lease_of(r), "t1", RunTerminalReason::completed, true));
  ASSERT_TRUE(ended.ok()) << ended.error().text();
  // A steering input that never reached the agent cannot reach it any more.
  EXPECT_EQ(sql_text("SELECT status FROM session_inputs WHERE input_id='steer-1'"), "cancelled");
  // The queue is paused with a reason of its own, and its revision is 1. The pause concerns what
  // comes next in the session and does not stop this run from closing.
  EXPECT_EQ(queue_state("s1"), "1|steering_delivery_unconfirmed|1");
  auto closed = await(finalize_run(db, lease_of(r), "t1"));
  ASSERT_TRUE(closed.ok()) << closed.error().text();
  EXPECT_EQ(closed->phase, RunPhase::closed);
}

// ---- result messages ---------------------------------------------------------------------------

TEST_F(TerminalTest, ResultMessageIsStoredOnceUnderTheReservedId) {
  RunCheckpoint r = running_run();
  insert(r);
  auto first = save(lease_of(r), result_message(r));
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_TRUE(*first);
  RunCheckpoint after = load("r1");
  EXPECT_TRUE(after.has_output);
  EXPECT_EQ(after.revision, 1u);

  auto repeat = save(lease_of(r), result_message(r));
  ASSERT_TRUE(repeat.ok()) << repeat.error().text();
  EXPECT_FALSE(*repeat);
  EXPECT_EQ(load("r1").revision, 1u);
  // The id is the same but the content is now "other". The stored message is kept and the call
  // refused, where an exact repeat merely answers false.
  EXPECT_EQ(text_of(save(lease_of(r), result_message(r, "other"))),
            "RUN_MESSAGE_CONFLICT: 同一结果身份内容不一致");
  EXPECT_EQ(messages_with_id("msg-r1"), 1);

  // The stored result now contradicts a terminal that claims no output.
  EXPECT_EQ(text_of(record(lease_of(r), "t1", RunTerminalReason::completed, false)),
            "RUN_OUTPUT_MANIFEST_CONFLICT");
}

TEST_F(TerminalTest, ResultMessageRefusals) {
  RunCheckpoint r = running_run();
  insert(r);
  RunCheckpoint gateway = running_run("g1");
  gateway.session_id = "s2";
  gateway.origin = RunOrigin::gateway;
  insert(gateway);

  const char* kMismatch = "RUN_MESSAGE_MISMATCH: 结果身份不属于当前回合";
  struct Case {
    const char* name;
    const RunCheckpoint* run;
    void (*shape)(Message&, RunLease&);
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"user role", &r, [](Message& m, RunLease&) { m.role = "user"; }, kMismatch},
      {"not the reserved id", &r, [](Message& m, RunLease&) { m.id = "msg-other"; }, kMismatch},
      {"another session", &r, [](Message& m, RunLease&) { m.session_id = "s2"; }, kMismatch},
      {"gateway run", &gateway, [](Message&, RunLease&) {}, kMismatch},
      {"stale lease", &r, [](Message&, RunLease& l) { l.leg_id = "leg-old"; }, kStaleInstance},
      {"hand-off block on a result", &r,
       [](Message& m, RunLease&) {
         nlohmann::json ref = {
             {"version", 1},
             {"handoffId", "67e55044-10b1-426f-9247-bb680e5fe0c8"},
             {"sourceSessionId", "s2"},
             {"sourceMessageId", "m2"},
             {"targetExpertId", "x1"},
             {"summary", "s"},
             {"fallback", {{"sourceSessionTitle", "t"}, {"targetExpertName", "n"}}},
             {"createdAt", "2024-01-01T00:00:00Z"}};
         // The message is valid in its other parts, so the added block alone causes the refusal.
         // It is appended behind the text block, which shows that the check looks beyond the first
         // block.
         m.blocks->push_back({{"type", "expert_handoff"}, {"reference", ref}});
       },
       "Expert 交接引用只能保存到首条用户消息"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Message m = result_message(*c.run);
    if (c.run->result_message_ids.empty()) m.id = "msg-g1";
    RunLease l = lease_of(*c.run);
    c.shape(m, l);
    EXPECT_EQ(text_of(save(l, m)), c.expected);
  }
  EXPECT_EQ(sql_i64("SELECT COUNT(*) FROM messages"), 0);
  EXPECT_EQ(load("r1"), r);
  EXPECT_EQ(load("g1"), gateway);
}

// A repeat of the stored message is still answered with false after the close, so a writer that
// sends its result twice gets no error. A message that was not stored before is refused as
// RUN_CLOSED.
TEST_F(TerminalTest, AfterTheCloseOnlyAnIdenticalRepeatIsAccepted) {
  RunCheckpoint r = running_run();
  insert(r);
  ASSERT_TRUE(save(lease_of(r), result_message(r)).ok());
  ASSERT_TRUE(record(lease_of(r), "t1", RunTerminalReason::completed, true).ok());
  ASSERT_TRUE(finalize(lease_of(r), "t1").ok());

  auto repeat = save(lease_of(r), result_message(r));
  ASSERT_TRUE(repeat.ok()) << repeat.error().text();
  EXPECT_FALSE(*repeat);

  // A run closed by other means (recovery) without its result cannot take a new one.
  RunCheckpoint quiet = running_run("r2");
  quiet.session_id = "s2";
  quiet.phase = RunPhase::closed;
  quiet.terminal = RunTerminal{"t2", RunTerminalReason::completed};
  insert(quiet);
  EXPECT_EQ(text_of(save(lease_of(quiet), result_message(quiet))), "RUN_CLOSED: 回合已关闭");
  EXPECT_EQ(messages_with_id("msg-r2"), 0);
}

TEST_F(TerminalTest, MessageRowAndOutputFlagAreOneChange) {
  RunCheckpoint r = running_run();
  // With the revision at its limit, setting has_output cannot be stored. The message would be
  // acceptable by itself, so finding no row for it shows that both writes stand or fall together.
  // Otherwise a message could exist while the run still claimed no output.
  r.revision = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  insert(r);
  EXPECT_EQ(text_of(save(lease_of(r), result_message(r))), "RUN_REVISION_OVERFLOW");
  EXPECT_EQ(messages_with_id("msg-r1"), 0);
  EXPECT_FALSE(load("r1").has_output);
}

// ---- result owner claim ------------------------------------------------------------------------

TEST_F(TerminalTest, ResultOwnerClaimPausesTheQueueForTheOwnerOnly) {
  RunCheckpoint r = running_run();
  insert(r);
  const std::string before = queue_state("s1");
  Status claimed = await(claim_run_result_owner(db, lease_of(r), "msg-r1"));
  ASSERT_TRUE(claimed.ok()) << claimed.error().text();
  // The claim pauses the session's queue because the result could not be saved. It writes to the
  // session alone; the run's revision and phase stay as they were.
  EXPECT_EQ(queue_state("s1"), "1|result_save_failed|1") << before;
  EXPECT_EQ(load("r1"), r) << "the run itself is not changed";

  // A configuration change that paused the queue keeps its reason.
  sql("UPDATE sessions SET queue_pause_reason='configuration_changed' WHERE id='s1'");
  // The lease and id are still valid, so the second claim succeeds. It keeps the reason already
  // there instead of putting result_save_failed over it, yet the queue revision goes from 1 to 2,
  // so it is not without effect.
  ASSERT_TRUE(await(claim_run_result_owner(db, lease_of(r), "msg-r1")).ok());
  EXPECT_EQ(queue_state("s1"), "1|configuration_changed|2");
}

TEST_F(TerminalTest, ResultOwnerClaimRefusalsLeaveTheQueueAsItWas) {
  struct Case {
    const char* name;
    void (*shape)(RunCheckpoint&, RunLease&, std::string&);
  };
  const std::vector<Case> cases = {
      {"closed run",
       [](RunCheckpoint& r, RunLease&, std::string&) {
         r.phase = RunPhase::closed;
         r.terminal = RunTerminal{"t1", RunTerminalReason::completed};
       }},
      {"gateway run",
       [](RunCheckpoint& r, RunLease&, std::string&) { r.origin = RunOrigin::gateway; }},
      {"another leg's lease",
       [](RunCheckpoint&, RunLease& l, std::string&) { l.leg_id = "leg-new"; }},
      {"another instance", [](RunCheckpoint&, RunLease& l, std::string&) { l.instance_id = "x"; }},
      {"no leg",
       [](RunCheckpoint& r, RunLease&, std::string&) {
         r.legs.clear();
         r.phase = RunPhase::preparing;
       }},
      {"id not reserved", [](RunCheckpoint&, RunLease&, std::string& id) { id = "msg-other"; }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunCheckpoint r = running_run("o" + std::to_string(++n));
    r.session_id = "os" + std::to_string(n);
    add_session(r.session_id, "2024-01-01 00:00:00", "2024-01-01 00:00:00");
    // Written out from the id pattern of running_run, since one case leaves the run without legs.
    // The shape may then change run, lease or message id before the run is inserted.
    RunLease l{r.run_id, "leg-" + r.run_id, "inst-1"};
    std::string id = "msg-" + r.run_id;
    c.shape(r, l, id);
    insert(r);
    const std::string queue = queue_state(r.session_id);
    // The cases share one error, whether the run, the lease or the id is at fault. An unknown run
    // is told apart, as the last check shows.
    EXPECT_EQ(text_of(await(claim_run_result_owner(db, l, id))), "RUN_RESULT_OWNER_CHANGED");
    EXPECT_EQ(queue_state(r.session_id), queue);
    EXPECT_EQ(load(r.run_id), r);
  }
  EXPECT_EQ(text_of(await(claim_run_result_owner(db, RunLease{"nope", "l", "i"}, "m"))),
            "RUN_NOT_FOUND: 执行记录不存在");
}

}  // namespace terminal_test
}  // namespace corvane::services::run_store

// Legacy questions on runs: registering question calls, recording questions, claiming one
// for an answer run, cancelling, and settling the asking run when the answer run closes.
#include "services/run_store/legacy.h"

#include <limits>

#include "services/run_store/admission.h"
#include "services/run_store/run_store.h"
#include "services/run_store/run_test_util.h"

namespace corvane::services::run_store {
namespace {

// Builds, without storing it, a closed run that holds question call-1 at followup revision 2, so
// {id, "call-1", 2} is the reference that matches it. The blocker is set whatever the state, so
// callers that want a cancelled question or none at all must clear the blockers themselves.
RunCheckpoint asking_run(const std::string& id, LegacyQuestionState state) {
  RunCheckpoint r;
  r.run_id = id;
  r.session_id = "s1";
  r.input_id = "in-" + id;
  r.endpoint_id = "e1";
  r.admission_model_id = "m1";
  r.model_id = "m1";
  r.phase = RunPhase::closed;
  r.blockers = {RunBlockerKind::legacy_question};
  // The values are given by position: call id, text, options, followup revision, state and
  // answering run. The followup revision counts changes to the question and is separate from the
  // revision of the run.
  r.legacy_followup = LegacyFollowup{"call-1", "Which one?", nlohmann::json::array({"a", "b"}),
                                     2,        state,        std::nullopt};
  return r;
}

TEST(LegacyReference, MatchesRunCallAndRevisionOnly) {
  // The state is settled on purpose: a matching reference passes even though this question can no
  // longer be answered, so callers have to check the state themselves.
  const RunCheckpoint asking = asking_run("r1", LegacyQuestionState::settled);
  const std::string stale = "LEGACY_STALE: 问题已更新，请重新查看";
  struct Case {
    LegacyQuestionRef ref;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{"r1", "call-1", 2}, ""},  // the state is not looked at
      {{"r2", "call-1", 2}, stale},
      {{"r1", "call-2", 2}, stale},
      {{"r1", "call-1", 1}, stale},
  };
  for (const Case& c : cases) {
    auto r = match_legacy_reference(asking, c.ref);
    EXPECT_EQ(r.ok() ? std::string() : r.error().text(), c.expected);
  }
  // Without a followup there is nothing to compare, and the error is LEGACY_NOT_PENDING rather
  // than the stale text that asks the user to look again.
  RunCheckpoint without = asking;
  without.legacy_followup.reset();
  EXPECT_EQ(match_legacy_reference(without, {"r1", "call-1", 2}).error().text(),
            "LEGACY_NOT_PENDING");
}

// Fixture with one session and a user message for each answer input. The helpers wait for the
// library calls and return plain results. Most work on db directly, while close() goes through the
// store, because settling the asking run depends on the hooks that run there.
class LegacyTest : public RunDbTest {
 protected:
  void SetUp() override {
    RunDbTest::SetUp();
    // The base class may have stopped at a failed ASSERT. Returning here leaves store null, and
    // the failure already recorded is the one to read.
    if (HasFatalFailure()) return;
    add_session("s1", "2024-01-01 00:00:00", "2024-01-01 00:00:00");
    // The answers' user messages are stored under the answers' input ids.
    for (const char* id : {"ans", "ans-1", "ans-2"}) {
      sql(std::string("INSERT INTO messages (id, session_id, role, content) VALUES ('") + id +
          "','s1','user','text')");
    }
    store = std::make_unique<RunStore>(db);
  }

  // A running run with one leg; answers its lease.
  RunLease insert_running(const std::string& id, const std::string& session = "s1") {
    // Starts from the closed asking run and takes the question away again, so only the ids and the
    // model are kept. The leg id and instance set here are the ones returned in the lease, and
    // calls with another instance are refused.
    RunCheckpoint r = asking_run(id, LegacyQuestionState::pending);
    r.session_id = session;
    r.phase = RunPhase::running;
    r.blockers.clear();
    r.legacy_followup.reset();
    r.legs = {
        RunLeg{"leg-1", r.input_id, "inst", "m1", false, true, std::nullopt, std::nullopt, 0}};
    insert(r);
    return RunLease{id, "leg-1", "inst"};
  }

  // True means that the call is the current question call, not that something was written. A
  // repeat of the current call also gives true.
  Result<bool> register_call(const RunLease& lease, const std::string& call, bool question) {
    return await(register_legacy_question_call(db, lease, call, question));
  }
  Result<RunCheckpoint> record(const RunLease& lease, const std::string& call,
                               const std::string& text,
                               std::optional<nlohmann::json> options = std::nullopt) {
    return await(record_legacy_question(db, lease, call, text, std::move(options)));
  }

  // Input id and user message id are the same, which a claim insists on. An id used here therefore
  // needs a stored message, as SetUp adds for ans, ans-1 and ans-2.
  static RunAdmission answer(const std::string& input) {
    RunAdmission a;
    a.session_id = "s1";
    a.input_id = input;
    a.endpoint_id = "e1";
    a.model_id = "m1";
    a.user_message_id = input;
    return a;
  }
  // Drops the created flag and keeps the run. Tests that need to tell a new answer run from a
  // repeated one call claim_legacy_answer themselves.
  Result<RunCheckpoint> claim(const RunAdmission& a, const LegacyQuestionRef& ref) {
    auto claimed = await(claim_legacy_answer(db, a, ref));
    if (!claimed) return std::move(claimed).error();
    return std::move(claimed->run);
  }

  // Closes a run through the store (and so through the neighbour hooks).
  Result<RunCheckpoint> close(const std::string& run_id, std::optional<RunTerminalReason> reason,
                              bool recovery = false) {
    // Without a reason the run closes with no terminal at all, which is a case of its own when the
    // question is settled. Reason and recovery are captured by value.
    return await(store->transition(run_id, RunGuard::none(), [=](RunCheckpoint& r) -> Status {
      r.phase = RunPhase::closed;
      if (reason) r.terminal = RunTerminal{new_record_id(), *reason};
      r.recovery_pending = recovery;
      return {};
    }));
  }

  // A pointer, because the store is built from db and can only be made once the base SetUp has
  // run.
  std::unique_ptr<RunStore> store;
};

TEST_F(LegacyTest, RegisteringCallsTracksTheCurrentQuestionCall) {
  const RunLease lease = insert_running("r1");
  // The checks below give value_or the opposite of the expected answer, so an error fails the test
  // instead of passing as the wanted true or false.
  const std::int64_t rev0 = sql_i64("SELECT revision FROM session_run_checkpoints");

  // A call that is not a question call changes nothing and is not current.
  EXPECT_EQ(register_call(lease, "tool-a", false).value_or(true), false);
  EXPECT_EQ(sql_i64("SELECT revision FROM session_run_checkpoints"), rev0);

  EXPECT_EQ(register_call(lease, "q-1", true).value_or(false), true);
  // An update without a title continues the current question call.
  EXPECT_EQ(register_call(lease, "q-1", false).value_or(false), true);
  EXPECT_EQ(register_call(lease, "q-2", true).value_or(false), true);
  // q-1 is already in the order and q-2 came after it, so q-1 does not become current again, even
  // when it is reported as a question once more. The order stays q-1, q-2 with no second entry.
  EXPECT_EQ(register_call(lease, "q-1", true).value_or(true), false);
  EXPECT_EQ(load("r1").legacy_call_order, (std::vector<std::string>{"q-1", "q-2"}));

  const std::int64_t rev = sql_i64("SELECT revision FROM session_run_checkpoints");
  // Registering the current call again writes nothing: the run revision is the same before and
  // after, so repeated updates of one call cost no new revision.
  EXPECT_EQ(register_call(lease, "q-2", true).value_or(false), true);
  EXPECT_EQ(sql_i64("SELECT revision FROM session_run_checkpoints"), rev);

  // Run and leg are right and only the instance differs. That is enough to refuse, so a replaced
  // instance cannot move the current question.
  EXPECT_EQ(register_call(RunLease{"r1", "leg-1", "other"}, "q-2", true).error().text(),
            "RUN_STALE_INSTANCE: 执行实例或传输段已更换");
}

TEST_F(LegacyTest, CallOrderIsSeededWithTheExistingFollowup) {
  const RunLease lease = insert_running("r1");
  // The question is recorded without any call having been registered. The next line passes false
  // for the question flag and still gets true, which works only because the order starts with the
  // followup's call; an unknown call would give false, like tool-a above.
  ASSERT_TRUE(record(lease, "old-call", "first?").ok());
  EXPECT_EQ(register_call(lease, "old-call", false).value_or(false), true);
  EXPECT_EQ(register_call(lease, "new-call", true).value_or(false), true);
  EXPECT_EQ(load("r1").legacy_call_order, (std::vector<std::string>{"old-call", "new-call"}));
}

TEST_F(LegacyTest, RegistrationAndRecordingRefuseAClosedTurn) {
  add_session("s2", "2024-01-01 00:00:00", "2024-01-01 00:00:00");
  const RunLease lease = insert_running("r1");
  // The second run lives in a session of its own, so s1 does not hold two open runs. Its origin is
  // then changed in the stored JSON.
  const RunLease gateway = insert_running("r2", "s2");
  sql("UPDATE session_run_checkpoints SET checkpoint_json=json_set(checkpoint_json,'$.origin',"
      "'gateway') WHERE run_id='r2'");
  // Recording is the stricter of the two: a gateway run may not hold a question, and neither may a
  // run waiting for recovery, yet in both cases registering the call still succeeds. Registration
  // is refused only at the end of this test, once the run has a terminal.
  EXPECT_EQ(record(gateway, "q", "text?").error().text(), "LEGACY_QUESTION_CLOSED");
  EXPECT_TRUE(register_call(gateway, "q", true).ok());

  auto marked = await(store->transition("r1", RunGuard::none(), [](RunCheckpoint& r) -> Status {
    r.recovery_pending = true;
    return {};
  }));
  ASSERT_TRUE(marked.ok()) << marked.error().text();
  EXPECT_EQ(record(lease, "q", "text?").error().text(), "LEGACY_QUESTION_CLOSED");
  EXPECT_TRUE(register_call(lease, "q", true).ok());

  auto ended = await(store->transition("r1", RunGuard::none(), [](RunCheckpoint& r) -> Status {
    r.terminal = RunTerminal{new_record_id(), RunTerminalReason::completed};
    r.phase = RunPhase::finalizing;
    return {};
  }));
  ASSERT_TRUE(ended.ok()) << ended.error().text();
  EXPECT_EQ(register_call(lease, "q", true).error().text(), "LEGACY_QUESTION_CLOSED");
}

TEST_F(LegacyTest, RecordingAQuestion) {
  const RunLease lease = insert_running("r1");
  EXPECT_EQ(record(lease, "", "text?").error().text(), "LEGACY_QUESTION_INVALID");
  // U+3000 is the ideographic space. It counts as blank along with the space and the tab, so a
  // question made only of such characters is invalid.
  EXPECT_EQ(record(lease, "q-1", " \t\u3000").error().text(), "LEGACY_QUESTION_INVALID");

  auto first = record(lease, "q-1", " Which? ", nlohmann::json::array({"x"}));
  ASSERT_TRUE(first.ok()) << first.error().text();
  ASSERT_TRUE(first->legacy_followup);
  // The surrounding spaces are kept. Blank characters matter only for the check that there is a
  // question at all, and the text is stored as it came.
  EXPECT_EQ(first->legacy_followup->text, " Which? ");
  EXPECT_EQ(first->legacy_followup->revision, 0u);
  EXPECT_EQ(first->legacy_followup->state, LegacyQuestionState::pending);
  EXPECT_TRUE(first->has_blocker(RunBlockerKind::legacy_question));

  auto same = record(lease, "q-1", " Which? ", nlohmann::json::array({"x"}));
  ASSERT_TRUE(same.ok());
  // The same call, text and options change nothing, so not even the run revision moves.
  EXPECT_EQ(same->revision, first->revision);

  // A JSON null means no options. Compared with the stored array that is a change, so the followup
  // goes from revision 0 to 1 and its options are cleared.
  auto changed = record(lease, "q-1", " Which? ", nlohmann::json(nullptr));
  ASSERT_TRUE(changed.ok());
  EXPECT_EQ(changed->legacy_followup->revision, 1u);
  EXPECT_FALSE(changed->legacy_followup->options);

  // A later question call took over: the old call's question is ignored.
  ASSERT_TRUE(register_call(lease, "q-1", true).ok());
  ASSERT_TRUE(register_call(lease, "q-2", true).ok());
  // The snapshot is taken after the two registrations, since those write to the run themselves.
  // The late question of q-1 must then return exactly this run, as a success and not as an error.
  const RunCheckpoint registered = load("r1");
  auto ignored = record(lease, "q-1", "other?");
  ASSERT_TRUE(ignored.ok());
  EXPECT_EQ(*ignored, registered);
  auto second = record(lease, "q-2", "other?");
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->legacy_followup->call_id, "q-2");
  // The followup revision goes on from 1 to 2 when another call takes over and does not restart at
  // 0, so it keeps rising over the life of the run.
  EXPECT_EQ(second->legacy_followup->revision, 2u);
}

TEST_F(LegacyTest, RecordingRefusesARevisionThatCannotRise) {
  const RunLease lease = insert_running("r1");
  ASSERT_TRUE(record(lease, "q-1", "a?").ok());
  RunCheckpoint stored = load("r1");
  // At the top value one more step would wrap to 0 and make revisions appear a second time.
  // Recording a changed text must therefore fail. The value is written with SQL, as no test could
  // count that far, and the update needs no WHERE because this is the only run.
  stored.legacy_followup->revision = std::numeric_limits<std::uint64_t>::max();
  Status s = await(db->run([text = stored.to_json()](db::Connection& c) -> Status {
    auto n = c.execute("UPDATE session_run_checkpoints SET checkpoint_json=?1", {text});
    if (!n) return std::move(n).error();
    return {};
  }));
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_EQ(record(lease, "q-1", "b?").error().text(), "LEGACY_REVISION_OVERFLOW");
}

TEST_F(LegacyTest, ClaimAdmitsTheAnswerAndMarksTheQuestion) {
  insert(asking_run("ask", LegacyQuestionState::pending));
  const LegacyQuestionRef ref{"ask", "call-1", 2};

  // Refusals before anything is written.
  RunAdmission no_message = answer("ans-1");
  no_message.user_message_id.reset();
  RunAdmission other_message = answer("ans-1");
  other_message.user_message_id = "ans-2";
  RunAdmission gateway = answer("ans-1");
  gateway.origin = RunOrigin::gateway;
  struct Refusal {
    const char* name;
    RunAdmission request;
    LegacyQuestionRef ref;
    std::string expected;
  };
  // The first four rows fail on the request alone: an answer needs an input id, a user message
  // under that same id, and an origin other than the gateway. The others carry a proper request
  // and fail on the reference, where revision 1 is one behind the stored 2.
  const std::vector<Refusal> refusals = {
      {"empty input", answer(""), ref, "LEGACY_ANSWER_INPUT_INVALID"},
      {"no user message", no_message, ref, "LEGACY_ANSWER_INPUT_INVALID"},
      {"user message under another id", other_message, ref, "LEGACY_ANSWER_INPUT_INVALID"},
      {"from the gateway", gateway, ref, "LEGACY_ANSWER_INPUT_INVALID"},
      {"older revision", answer("ans-1"), {"ask", "call-1", 1},
       "LEGACY_STALE: 问题已更新，请重新查看"},
      {"other call", answer("ans-1"), {"ask", "call-9", 2}, "LEGACY_STALE: 问题已更新，请重新查看"},
      {"no such run", answer("ans-1"), {"gone", "call-1", 2}, "RUN_NOT_FOUND: 执行记录不存在"},
  };
  for (const Refusal& c : refusals) {
    SCOPED_TRACE(c.name);
    auto r = await(claim_legacy_answer(db, c.request, c.ref));
    EXPECT_EQ(r.ok() ? std::string() : r.error().text(), c.expected);
  }
  // The single row is the asking run, so no refused claim left an answer run behind, and the
  // question can still be claimed.
  EXPECT_EQ(sql_i64("SELECT COUNT(*) FROM session_run_checkpoints"), 1);
  EXPECT_EQ(load("ask").legacy_followup->state, LegacyQuestionState::pending);

  auto claimed = await(claim_legacy_answer(db, answer("ans-1"), ref));
  ASSERT_TRUE(claimed.ok()) << claimed.error().text();
  EXPECT_TRUE(claimed->created);
  EXPECT_EQ(claimed->run.legacy_parent, ref);
  EXPECT_EQ(claimed->run.phase, RunPhase::preparing);
  const RunCheckpoint asking = load("ask");
  EXPECT_EQ(asking.legacy_followup->state, LegacyQuestionState::claimed);
  // The two runs now point at each other: the answer names the question as its legacy_parent, and
  // the question names the run that answers it. Settling later compares this id with the run that
  // closes.
  EXPECT_EQ(asking.legacy_followup->answer_run_id, claimed->run.run_id);
  // Claiming does not raise the followup revision. The reference the client holds stays valid,
  // which is what lets the same answer be sent again below.
  EXPECT_EQ(asking.legacy_followup->revision, 2u);
  EXPECT_TRUE(asking.has_blocker(RunBlockerKind::legacy_question));

  // The same answer again: its run, not created, nothing written.
  const std::string before = sql_text("SELECT group_concat(checkpoint_json) FROM session_run_checkpoints");
  auto repeat = await(claim_legacy_answer(db, answer("ans-1"), ref));
  ASSERT_TRUE(repeat.ok()) << repeat.error().text();
  EXPECT_FALSE(repeat->created);
  EXPECT_EQ(repeat->run, claimed->run);
  EXPECT_EQ(sql_text("SELECT group_concat(checkpoint_json) FROM session_run_checkpoints"), before);

  // The same input with a changed request is the admission's conflict; naming another
  // question is the answer's.
  RunAdmission other_model = answer("ans-1");
  // Three near-repeats give three errors. A changed model under the same input is a conflict of
  // the input, the same input with revision 3 in the reference is a conflict of the answer, and a
  // new input for the claimed question comes too late.
  other_model.model_id = "m2";
  EXPECT_EQ(claim(other_model, ref).error().text(),
            "RUN_INPUT_CONFLICT: 输入身份已绑定其他内容或配置");
  EXPECT_EQ(claim(answer("ans-1"), {"ask", "call-1", 3}).error().text(), "LEGACY_ANSWER_CONFLICT");
  EXPECT_EQ(claim(answer("ans-2"), ref).error().text(), "LEGACY_ALREADY_CLAIMED");
  EXPECT_EQ(sql_i64("SELECT COUNT(*) FROM session_run_checkpoints"), 2);
}

TEST_F(LegacyTest, AnInputWhoseRunIsAnOrdinaryPromptConflicts) {
  insert(asking_run("ask", LegacyQuestionState::pending));
  RunCheckpoint plain = asking_run("plain", LegacyQuestionState::pending);
  // The stored run has the same endpoint, model, input and message as the answer request, so the
  // request as such fits. What sets it apart is that it has no legacy_parent, and the claim must
  // not take over such a run.
  plain.input_id = "ans";
  plain.user_message_id = "ans";
  plain.blockers.clear();
  plain.legacy_followup.reset();
  insert(plain);
  EXPECT_EQ(claim(answer("ans"), {"ask", "call-1", 2}).error().text(), "LEGACY_ANSWER_CONFLICT");
  EXPECT_EQ(load("ask").legacy_followup->state, LegacyQuestionState::pending);
}

TEST_F(LegacyTest, ClaimNeedsAClosedRunOfTheSessionStillHoldingTheQuestion) {
  add_session("s2", "2024-01-01 00:00:00", "2024-01-01 00:00:00");
  RunCheckpoint running = asking_run("ask", LegacyQuestionState::pending);
  running.phase = RunPhase::running;
  RunCheckpoint unblocked = asking_run("ask", LegacyQuestionState::pending);
  unblocked.blockers.clear();
  RunCheckpoint elsewhere = asking_run("ask", LegacyQuestionState::pending);
  elsewhere.session_id = "s2";
  RunCheckpoint cancelled = asking_run("ask", LegacyQuestionState::cancelled);
  cancelled.blockers.clear();
  RunCheckpoint none = asking_run("ask", LegacyQuestionState::pending);
  none.legacy_followup.reset();
  // Every variant has run id ask, and those with a followup keep call-1 at revision 2, so a stale
  // reference cannot be the cause. They fail for the running phase, the missing blocker, the other
  // session, the cancelled state and the missing followup. As they share an id, each is deleted
  // before the next is inserted.
  for (const RunCheckpoint& r : {running, unblocked, elsewhere, cancelled, none}) {
    sql("DELETE FROM session_run_checkpoints");
    insert(r);
    EXPECT_EQ(claim(answer("ans-1"), {"ask", "call-1", 2}).error().text(), "LEGACY_NOT_PENDING");
    EXPECT_EQ(sql_i64("SELECT COUNT(*) FROM session_run_checkpoints"), 1);
  }
}

TEST_F(LegacyTest, ListingFindsOpenQuestionsOldestFirst) {
  add_session("s2", "2024-01-01 00:00:00", "2024-01-01 00:00:00");
  insert(asking_run("a-old", LegacyQuestionState::pending));
  // A claimed question still counts as open and belongs in the listing. The cancelled one and the
  // plain run have no blocker and must stay out.
  RunCheckpoint claimed = asking_run("b-claimed", LegacyQuestionState::claimed);
  claimed.session_id = "s2";
  insert(claimed);
  RunCheckpoint cancelled = asking_run("c-cancelled", LegacyQuestionState::cancelled);
  cancelled.blockers.clear();
  insert(cancelled);
  RunCheckpoint plain = asking_run("d-plain", LegacyQuestionState::pending);
  plain.blockers.clear();
  plain.legacy_followup.reset();
  insert(plain);
  // Insertion order is not creation order: the listing follows created_at.
  sql("UPDATE session_run_checkpoints SET created_at='2024-02-01 00:00:00' WHERE run_id='a-old'");
  // The two open questions are from February and March, the runs that must stay out from January.
  // If one of those slipped in, it would stand first and be seen at once.
  sql("UPDATE session_run_checkpoints SET created_at='2024-03-01 00:00:00' WHERE run_id='b-claimed'");
  sql("UPDATE session_run_checkpoints SET created_at='2024-01-01 00:00:00' WHERE run_id<>'a-old' "
      "AND run_id<>'b-claimed'");
  // An error becomes the only entry of the list, so a failed listing shows its text in the
  // comparison instead of looking like an empty result.
  auto ids = [&](std::optional<std::string> session) {
    auto listed = await(list_legacy_questions(db, std::move(session)));
    std::vector<std::string> out;
    if (!listed) {
      out.push_back(listed.error().text());
      return out;
    }
    for (const RunCheckpoint& r : *listed) out.push_back(r.run_id);
    return out;
  };
  EXPECT_EQ(ids(std::nullopt), (std::vector<std::string>{"a-old", "b-claimed"}));
  EXPECT_EQ(ids("s1"), (std::vector<std::string>{"a-old"}));
  EXPECT_EQ(ids("s2"), (std::vector<std::string>{"b-claimed"}));
  EXPECT_TRUE(ids("nobody").empty());

  // A checkpoint that does not read ends the listing with its error.
  sql("UPDATE session_run_checkpoints SET revision=revision+7 WHERE run_id='b-claimed'");
  // The revision column was raised without the JSON, so the two no longer agree. The readable
  // question a-old is not returned as a partial list; the error is the whole answer.
  const auto broken = ids(std::nullopt);
  ASSERT_EQ(broken.size(), 1u);
  EXPECT_TRUE(broken[0].starts_with("RUN_CHECKPOINT_INVALID")) << broken[0];
}

// Closing the answer run settles the asking run in the same transaction.
TEST_F(LegacyTest, AnswerCloseSettlesTheQuestionTable) {
  struct Case {
    const char* name;
    std::optional<RunTerminalReason> reason;
    bool recovery;
    LegacyQuestionState state;
    bool blocker;
    std::string pause;
  };
  // Only a completed answer settles the question and removes the blocker. A cancelled run or one
  // without a terminal puts it back to pending and pauses the queue. Completion under recovery
  // settles the question but still pauses, with the reason of the recovery. The pause text is the
  // flag and the reason, so "0:-" means running with no reason.
  const std::vector<Case> cases = {
      {"completed", RunTerminalReason::completed, false, LegacyQuestionState::settled, false,
       "0:-"},
      {"completed under recovery", RunTerminalReason::completed, true, LegacyQuestionState::settled,
       false, "1:会话恢复后等待继续"},
      {"cancelled", RunTerminalReason::cancelled, false, LegacyQuestionState::pending, true,
       "1:旧式问题回答未成功，请核对后继续"},
      {"no terminal", std::nullopt, false, LegacyQuestionState::pending, true,
       "1:旧式问题回答未成功，请核对后继续"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sql("DELETE FROM session_run_checkpoints; "
        "UPDATE sessions SET queue_paused=0,queue_pause_reason=NULL");
    insert(asking_run("ask", LegacyQuestionState::pending));
    auto claimed = claim(answer("ans"), {"ask", "call-1", 2});
    ASSERT_TRUE(claimed.ok()) << claimed.error().text();

    auto closed = close(claimed->run_id, c.reason, c.recovery);
    ASSERT_TRUE(closed.ok()) << closed.error().text();
    const RunCheckpoint asking = load("ask");
    EXPECT_EQ(asking.legacy_followup->state, c.state);
    // Claiming left the followup at 2 and settling raises it to 3 in every row, whether the
    // question ends settled or pending. A reference from before the answer is therefore stale
    // afterwards, while answer_run_id goes on naming the run that tried.
    EXPECT_EQ(asking.legacy_followup->revision, 3u);
    EXPECT_EQ(asking.legacy_followup->answer_run_id, claimed->run_id);
    EXPECT_EQ(asking.has_blocker(RunBlockerKind::legacy_question), c.blocker);
    EXPECT_EQ(pause_state(), c.pause);

    // Saving the closed answer run again settles nothing a second time.
    auto again =
        await(store->transition(claimed->run_id, RunGuard::none(), [](RunCheckpoint& r) -> Status {
          r.has_output = true;
          return {};
        }));
    ASSERT_TRUE(again.ok()) << again.error().text();
    // This compares the revision of the asking run, not that of its followup. An unrelated change
    // to the closed answer run must not reach the asking run at all, or the question would be
    // settled twice.
    EXPECT_EQ(load("ask").revision, asking.revision);
  }
}

TEST_F(LegacyTest, UnsentAnswerReturnsTheQuestionToPending) {
  insert(asking_run("ask", LegacyQuestionState::pending));
  auto claimed = claim(answer("ans"), {"ask", "call-1", 2});
  ASSERT_TRUE(claimed.ok()) << claimed.error().text();
  // The answer run closes as not sent instead of through close(). The question must come back here
  // too, or it would stay claimed by a run that can no longer answer it.
  auto settled = await(settle_run_inputs(db, claimed->run_id, claimed->revision));
  ASSERT_TRUE(settled.ok()) << settled.error().text();
  const RunCheckpoint asking = load("ask");
  EXPECT_EQ(asking.legacy_followup->state, LegacyQuestionState::pending);
  EXPECT_EQ(asking.legacy_followup->revision, 3u);
  EXPECT_EQ(pause_state(), "1:旧式问题回答未成功，请核对后继续");

  // The question is offered again under its new revision.
  auto next = claim(answer("ans-2"), {"ask", "call-1", 3});
  // The answer uses a new input, because ans stays bound to its closed run. The reference carries
  // revision 3, as 2 was used up by the failed attempt.
  EXPECT_TRUE(next.ok()) << next.error().text();
}

TEST_F(LegacyTest, SettlingFailureKeepsTheAnswerRunOpen) {
  insert(asking_run("ask", LegacyQuestionState::pending));
  auto claimed = claim(answer("ans"), {"ask", "call-1", 2});
  ASSERT_TRUE(claimed.ok()) << claimed.error().text();

  struct Case {
    const char* name;
    std::string setup;
    std::string expected;
  };
  // Each row changes one part of the asking run after the claim: the answering run, the state, or
  // the call. Settling checks all three before it touches the question, so a question that has
  // moved on is not settled by an old answer.
  const std::vector<Case> cases = {
      {"claimed by another run",
       "UPDATE session_run_checkpoints SET checkpoint_json=json_set(checkpoint_json,"
       "'$.legacyFollowup.answerRunId','someone') WHERE run_id='ask'",
       "LEGACY_ANSWER_OWNER_MISMATCH"},
      {"moved back to pending",
       "UPDATE session_run_checkpoints SET checkpoint_json=json_set(checkpoint_json,"
       "'$.legacyFollowup.state','pending') WHERE run_id='ask'",
       "LEGACY_ANSWER_OWNER_MISMATCH"},
      {"question replaced",
       "UPDATE session_run_checkpoints SET checkpoint_json=json_set(checkpoint_json,"
       "'$.legacyFollowup.callId','call-9') WHERE run_id='ask'",
       "LEGACY_STALE: 问题已更新，请重新查看"},
  };
  // Taken after the claim, so putting it back at the end of each row restores the claimed
  // question. The JSON is placed between single quotes there, which works as long as the question
  // holds none.
  const std::string original =
      sql_text("SELECT checkpoint_json FROM session_run_checkpoints WHERE run_id='ask'");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sql(c.setup);
    auto closed = close(claimed->run_id, RunTerminalReason::completed);
    EXPECT_EQ(closed.ok() ? std::string() : closed.error().text(), c.expected);
    // Closing the answer and settling the question succeed or fail together. The answer run is
    // still preparing and the queue is not paused, so the close can be tried again.
    EXPECT_EQ(load(claimed->run_id).phase, RunPhase::preparing);
    EXPECT_EQ(pause_state(), "0:-");
    sql("UPDATE session_run_checkpoints SET checkpoint_json='" + original + "' WHERE run_id='ask'");
  }
}

TEST_F(LegacyTest, SettlingRefusesAFollowupRevisionThatCannotRise) {
  const std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
  RunCheckpoint asking = asking_run("ask", LegacyQuestionState::pending);
  asking.legacy_followup->revision = top;
  insert(asking);
  // The claim passes even at the top value because it does not raise the followup revision.
  // Settling has to raise it, and that is where the overflow is reported.
  auto claimed = claim(answer("ans"), {"ask", "call-1", top});
  ASSERT_TRUE(claimed.ok()) << claimed.error().text();
  EXPECT_EQ(close(claimed->run_id, RunTerminalReason::completed).error().text(),
            "LEGACY_REVISION_OVERFLOW");
  EXPECT_EQ(load(claimed->run_id).phase, RunPhase::preparing);
  EXPECT_EQ(load("ask").legacy_followup->state, LegacyQuestionState::claimed);
}

TEST_F(LegacyTest, CancellingAQuestion) {
  // The question is pending and the reference fits, so the running phase is the only reason to
  // refuse. A question can be cancelled only once its run has ended.
  RunCheckpoint running = asking_run("open", LegacyQuestionState::pending);
  running.phase = RunPhase::running;
  insert(running);
  EXPECT_EQ(await(cancel_legacy_question(db, {"open", "call-1", 2})).error().text(),
            "LEGACY_PARENT_RUNNING");
  sql("DELETE FROM session_run_checkpoints");

  insert(asking_run("ask", LegacyQuestionState::pending));
  EXPECT_EQ(await(cancel_legacy_question(db, {"ask", "call-1", 1})).error().text(),
            "LEGACY_STALE: 问题已更新，请重新查看");
  auto cancelled = await(cancel_legacy_question(db, {"ask", "call-1", 2}));
  ASSERT_TRUE(cancelled.ok()) << cancelled.error().text();
  EXPECT_EQ(cancelled->legacy_followup->state, LegacyQuestionState::cancelled);
  EXPECT_FALSE(cancelled->has_blocker(RunBlockerKind::legacy_question));
  // Cancelling frees the session of the blocker but leaves the queue paused, so waiting inputs do
  // not start by themselves.
  EXPECT_EQ(pause_state(), "1:已取消待答，队列保持暂停");
  const std::int64_t queue_revision = sql_i64("SELECT queue_revision FROM sessions");

  // The same reference is accepted a second time and returns the same run. The queue revision is
  // compared as well, since a second pause would not show in the run.
  auto again = await(cancel_legacy_question(db, {"ask", "call-1", 2}));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *cancelled);
  EXPECT_EQ(sql_i64("SELECT queue_revision FROM sessions"), queue_revision);

  sql("DELETE FROM session_run_checkpoints");
  // Here the reference matches and the run is closed, but an answer already holds the question.
  // Cancelling it now would take it away from the run that is to settle it.
  insert(asking_run("ask", LegacyQuestionState::claimed));
  EXPECT_EQ(await(cancel_legacy_question(db, {"ask", "call-1", 2})).error().text(),
            "LEGACY_ALREADY_CLAIMED");
}

}  // namespace
}  // namespace corvane::services::run_store

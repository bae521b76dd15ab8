// The run checkpoint table: checked loads, compare-and-set saves and the one transition path,
// including writers that race on one run.
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "services/run_store/run_store.h"
#include "services/run_store/run_test_util.h"

namespace corvane::services::run_store {
namespace {

// Drives the run checkpoint table through a RunStore built over the fixture's database. A typical
// test inserts a run of session s1 at revision 0, sends a mutation through transition under a
// guard, and then compares the returned record with the row's columns and its JSON text. The
// revision ties these steps together: a stored change raises it by one, so a writer holding an
// older number is turned away. Other tests go around the store, with raw SQL, a second connection
// or a killed child process, and check what a later load makes of the row.
class RunStoreTest : public RunDbTest {
 protected:
  void SetUp() override {
    RunDbTest::SetUp();
    // An ASSERT in the base SetUp returns from that function only, so control comes back here even
    // after it failed. Without this check the lines below would go on with a database that may not
    // have been set up.
    if (HasFatalFailure()) return;
    add_session("s1", "2024-01-01 00:00:00", "2024-01-01 00:00:00");
    store = std::make_unique<RunStore>(db);
  }

  static RunCheckpoint new_run(std::string run_id, std::string input_id) {
    // The record has no legs and keeps the default phase and revision, stored as 'preparing' and
    // 0. A test that needs a matching lease has to add a leg first.
    RunCheckpoint r;
    r.run_id = std::move(run_id);
    r.session_id = "s1";
    r.input_id = std::move(input_id);
    r.origin = RunOrigin::local_ui;
    r.endpoint_id = "e1";
    r.admission_model_id = "m1";
    r.model_id = "m1";
    r.result_message_ids = {new_record_id()};
    return r;
  }

  static RunLeg leg(std::string id, std::string instance) {
    RunLeg l;
    l.leg_id = std::move(id);
    l.instance_id = std::move(instance);
    l.model_id = "m1";
    return l;
  }

  // Inserts the run, then moves its row to `revision` as if that many changes had been stored.
  void insert_at_revision(RunCheckpoint r, std::uint64_t revision) {
    // The revision goes into the record before the insert, so the column and the JSON carry the
    // same number. Raising the column alone by SQL would make the checked load refuse the row.
    r.revision = revision;
    insert(r);
  }

  // Hides the base class's load, which fails the test on an error. This one hands the Result back,
  // so a test can check the text of a refusal.
  Result<RunCheckpoint> load(const std::string& id) { return await(store->load(id)); }

  std::int64_t stored_revision(const std::string& id) {
    return sql_i64("SELECT revision FROM session_run_checkpoints WHERE run_id='" + id + "'");
  }

  // On a fresh run this flips has_output, so the save counts as a change and raises the revision.
  // On a run that already has output it changes nothing, and an unchanged save writes nothing.
  static RunMutation set_output() {
    return [](RunCheckpoint& r) -> Status {
      r.has_output = true;
      return {};
    };
  }

  std::unique_ptr<RunStore> store;
};

TEST_F(RunStoreTest, LoadChecksTheRowAgainstItsRecord) {
  insert(new_run("r1", "i1"));
  auto loaded = load("r1");
  ASSERT_TRUE(loaded.ok()) << loaded.error().text();
  EXPECT_EQ(loaded->input_id, "i1");

  struct Case {
    const char* name;
    std::string update_sql;
    std::string error;
  };
  // The first three cases keep the JSON readable but make two copies of one value disagree: a
  // column against the text, or the runId in the text against the row's key. They share one error.
  // The last has a number where a string belongs, so it is refused as unreadable instead.
  const std::vector<Case> cases = {
      {"phase column differs", "UPDATE session_run_checkpoints SET phase='closed'",
       "RUN_CHECKPOINT_INVALID: 执行记录身份或版本不一致"},
      {"revision column differs", "UPDATE session_run_checkpoints SET revision=7",
       "RUN_CHECKPOINT_INVALID: 执行记录身份或版本不一致"},
      {"runId differs",
       "UPDATE session_run_checkpoints SET checkpoint_json="
       "replace(checkpoint_json,'\"runId\":\"r1\"','\"runId\":\"r2\"')",
       "RUN_CHECKPOINT_INVALID: 执行记录身份或版本不一致"},
      {"unreadable JSON", "UPDATE session_run_checkpoints SET checkpoint_json='{\"runId\":1}'",
       "RUN_CHECKPOINT_INVALID: 执行记录不可读取"},
  };
  // Taken once while the row is intact. Without putting this text back after a case, the next one
  // would meet the earlier damage and could pass for the wrong reason.
  const std::string original = sql_text("SELECT checkpoint_json FROM session_run_checkpoints");
  for (const auto& c : cases) {
    sql(c.update_sql);
    auto r = load("r1");
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().text(), c.error) << c.name;
    Status restored = await(db->run([original](db::Connection& conn) -> Status {
      auto w = conn.execute(
          "UPDATE session_run_checkpoints SET phase='preparing',revision=0,checkpoint_json=?1",
          {original});
      if (!w) return std::move(w).error();
      return {};
    }));
    ASSERT_TRUE(restored.ok());
    ASSERT_TRUE(load("r1").ok()) << c.name;
  }
  EXPECT_EQ(load("missing").error().text(), "RUN_NOT_FOUND: 执行记录不存在");

  // A run read again is read from its text as it stands: a member changed behind the store's
  // back shows, and changing it back shows that too.
  ASSERT_FALSE(load("r1")->has_output);
  sql("UPDATE session_run_checkpoints SET checkpoint_json=replace(checkpoint_json,'\"hasOutput\":false',"
      "'\"hasOutput\":true')");
  EXPECT_TRUE(load("r1")->has_output);
  sql("UPDATE session_run_checkpoints SET checkpoint_json=replace(checkpoint_json,'\"hasOutput\":true',"
      "'\"hasOutput\":false')");
  EXPECT_FALSE(load("r1")->has_output);

  // The reader's own text travels beside the fixed one.
  sql("UPDATE session_run_checkpoints SET checkpoint_json='{\"runId\":1}'");
  auto cause = await(db->run([](db::Connection& c) -> Result<std::string> {
    Error why;
    // The third argument receives the reader's own reason, while the returned error keeps the
    // fixed text. A load that succeeds is turned into a failure, so the assertion on cause catches
    // it.
    auto r = load_run_checkpoint(c, "r1", &why);
    if (r.ok()) return fail_plain("loaded");
    return why.text();
  }));
  ASSERT_TRUE(cause.ok());
  EXPECT_EQ(*cause, "invalid type: integer `1`, expected a string");
}

TEST_F(RunStoreTest, UnchangedSaveWritesNothing) {
  insert(new_run("r1", "i1"));
  // An old time serves as a marker. Had the save run an UPDATE that stamped the row, this value
  // would be gone; the unchanged revision alone would not show that.
  sql("UPDATE session_run_checkpoints SET updated_at='2000-01-01 00:00:00'");
  auto saved = await(store->transition("r1", RunGuard::revision(0),
                                       [](RunCheckpoint&) -> Status { return {}; }));
  ASSERT_TRUE(saved.ok()) << saved.error().text();
  EXPECT_EQ(saved->revision, 0u);
  EXPECT_EQ(sql_text("SELECT updated_at FROM session_run_checkpoints"), "2000-01-01 00:00:00");
}

TEST_F(RunStoreTest, ChangedSaveRaisesTheRevisionInRowAndText) {
  insert(new_run("r1", "i1"));
  auto saved = await(store->transition("r1", RunGuard::revision(0), set_output()));
  ASSERT_TRUE(saved.ok()) << saved.error().text();
  EXPECT_EQ(saved->revision, 1u);
  EXPECT_EQ(stored_revision("r1"), 1);
  EXPECT_EQ(sql_i64("SELECT json_extract(checkpoint_json,'$.revision') FROM "
                    "session_run_checkpoints"),
            1);
  EXPECT_EQ(sql_i64("SELECT json_extract(checkpoint_json,'$.hasOutput') FROM "
                    "session_run_checkpoints"),
            1);
  auto again = load("r1");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *saved);
}

// A written run is read back without a parse, and still as its stored text says: also when the
// writer had to replace invalid text in it.
TEST_F(RunStoreTest, AWrittenRunReadsBackAsItsStoredText) {
  insert(new_run("r1", "i1"));
  // The byte 0xFF cannot occur in valid UTF-8, so the second reason cannot be stored as given. The
  // first is valid multi-byte text and must come through unchanged.
  const std::vector<std::string> reasons{"连接已断开", "bad \xFF byte"};
  for (std::uint64_t n = 0; n < reasons.size(); ++n) {
    auto saved = await(store->transition("r1", RunGuard::revision(n), [&](RunCheckpoint& r) -> Status {
      r.incomplete_reason = reasons[n];
      return {};
    }));
    ASSERT_TRUE(saved.ok()) << saved.error().text();
    auto again = load("r1");
    // Parses the column text independently of the store. If load handed back the writer's record
    // with its raw 0xFF byte, it would differ from this one, whose text already holds the
    // replacement.
    auto parsed = RunCheckpoint::from_json(sql_text("SELECT checkpoint_json FROM session_run_checkpoints"));
    ASSERT_TRUE(again.ok() && parsed.ok());
    EXPECT_EQ(*again, *parsed) << reasons[n];
  }
  EXPECT_EQ(load("r1")->incomplete_reason, std::optional<std::string>("bad \xEF\xBF\xBD byte"));
}

TEST_F(RunStoreTest, StaleBeforeLosesTheCompareAndSet) {
  insert_at_revision(new_run("r1", "i1"), 4);
  // Both records are read at revision 4, before either save. The first save moves the row to 5, so
  // the second compares 4 with 5 and loses.
  auto first = load("r1");
  auto second = load("r1");
  ASSERT_TRUE(first.ok() && second.ok());
  auto save = [&](const RunCheckpoint& before, bool output) {
    return await(db->run([before, output](db::Connection& c) -> Status {
      RunCheckpoint after = before;
      after.has_output = output;
      after.has_tool_effects = !output;
      return save_run_checkpoint(c, before, after);
    }));
  };
  ASSERT_TRUE(save(*first, true).ok());
  Status lost = save(*second, false);
  ASSERT_FALSE(lost.ok());
  EXPECT_EQ(lost.error().text(), "RUN_STALE: 执行记录已更新");
  EXPECT_EQ(stored_revision("r1"), 5);
  EXPECT_TRUE(load("r1")->has_output);
}

// The number 9223372036854775807 is the largest integer an SQLite column holds. The record counts
// in an unsigned 64-bit number, where one more would still fit, so the C++ type alone would not
// stop the increase.
TEST_F(RunStoreTest, RevisionThatWouldNotFitIsRefused) {
  insert_at_revision(new_run("r1", "i1"), 9223372036854775807ull);
  auto r = await(store->transition("r1", RunGuard::none(), set_output()));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "RUN_REVISION_OVERFLOW");
  EXPECT_EQ(stored_revision("r1"), 9223372036854775807);
  EXPECT_FALSE(load("r1")->has_output);
}

TEST_F(RunStoreTest, GuardsRefuseBeforeAnythingChanges) {
  RunCheckpoint run = new_run("r1", "i1");
  insert(run);
  auto no_legs = await(store->transition("r1", RunGuard::lease({"r1", "l1", "inst"}), set_output()));
  EXPECT_EQ(no_legs.error().text(), "RUN_STALE_INSTANCE: 执行实例或传输段已更换");

  auto add_leg = [](RunCheckpoint& r) -> Status {
    // Adding this leg makes r1, l1, inst the current lease and raises the revision to 1. That is
    // what turns revision 0 into an old one for the cases below.
    r.legs.push_back(leg("l1", "inst"));
    r.phase = RunPhase::running;
    return {};
  };
  ASSERT_TRUE(await(store->transition("r1", RunGuard::revision(0), add_leg)).ok());

  struct Case {
    const char* name;
    RunGuard guard;
    std::string error;
  };
  // Each lease case changes one of the three parts and keeps the other two, so a guard that
  // skipped a part would let that case through. A revision guard may carry its own error, which
  // then replaces the usual text.
  const std::vector<Case> cases = {
      {"old revision", RunGuard::revision(0), "RUN_STALE: 执行记录已更新或需要恢复"},
      {"old revision, own text", RunGuard::revision(0, Error("RUN_RECOVERY_STALE", "")),
       "RUN_RECOVERY_STALE"},
      {"other leg", RunGuard::lease({"r1", "l0", "inst"}),
       "RUN_STALE_INSTANCE: 执行实例或传输段已更换"},
      {"other instance", RunGuard::lease({"r1", "l1", "inst2"}),
       "RUN_STALE_INSTANCE: 执行实例或传输段已更换"},
      {"other run", RunGuard::lease({"r2", "l1", "inst"}),
       "RUN_STALE_INSTANCE: 执行实例或传输段已更换"},
  };
  for (const auto& c : cases) {
    auto r = await(store->transition("r1", c.guard, set_output()));
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().text(), c.error) << c.name;
  }
  EXPECT_EQ(stored_revision("r1"), 1);
  EXPECT_TRUE(await(store->transition("r1", RunGuard::lease({"r1", "l1", "inst"}), set_output()))
                  .ok());

  auto await_retry = [](RunCheckpoint& r) -> Status {
    r.phase = RunPhase::awaiting_retry;
    return {};
  };
  ASSERT_TRUE(await(store->transition("r1", RunGuard::revision(2), await_retry)).ok());
  // The lease still names the right leg and instance, but the phase is awaiting_retry. The refusal
  // has its own error, so a hand-over can be told from a replaced instance.
  auto handoff =
      await(store->transition("r1", RunGuard::lease({"r1", "l1", "inst"}), set_output()));
  EXPECT_EQ(handoff.error().text(), "RUN_HANDOFF: 当前执行正在交接");
}

TEST_F(RunStoreTest, RefusedMutationOrHookRollsEverythingBack) {
  insert(new_run("r1", "i1"));
  std::atomic<int> hook_calls{0};
  RunTransitionHooks hooks;
  hooks.before_save = [&hook_calls](db::Connection& c, const RunCheckpoint& before,
                                    const RunCheckpoint& after) -> Status {
    ++hook_calls;
    // A neighbour writes in the same transaction; its write must go with the run's.
    auto w = c.execute("UPDATE sessions SET title='hooked' WHERE id=?1", {after.session_id});
    if (!w) return std::move(w).error();
    // Refuses just the step that first sets has_tool_effects, after the title was already written.
    // The last transition sets has_output instead, so the same hook lets it through.
    if (!before.has_tool_effects && after.has_tool_effects) return fail("NEIGHBOUR_REFUSED", "");
    return {};
  };
  RunStore hooked(db, hooks);

  auto refused = await(hooked.transition("r1", RunGuard::none(), [](RunCheckpoint& r) -> Status {
    // The flag is set before the mutation fails, so a half-made change exists in memory. It must
    // be dropped, and the hook count of 0 shows that no neighbour was asked.
    r.has_output = true;
    return fail("RUN_NOT_RUNNING", "");
  }));
  EXPECT_EQ(refused.error().text(), "RUN_NOT_RUNNING");
  EXPECT_EQ(hook_calls.load(), 0);

  auto hook_refused =
      await(hooked.transition("r1", RunGuard::none(), [](RunCheckpoint& r) -> Status {
        r.has_tool_effects = true;
        return {};
      }));
  EXPECT_EQ(hook_refused.error().text(), "NEIGHBOUR_REFUSED");
  EXPECT_EQ(sql_text("SELECT title FROM sessions WHERE id='s1'"), "t");
  EXPECT_EQ(stored_revision("r1"), 0);

  auto accepted = await(hooked.transition("r1", RunGuard::none(), set_output()));
  ASSERT_TRUE(accepted.ok()) << accepted.error().text();
  EXPECT_EQ(sql_text("SELECT title FROM sessions WHERE id='s1'"), "hooked");
  EXPECT_EQ(stored_revision("r1"), 1);
}

// The input id is kept in a column as well as in the JSON, and a save may not change it. The
// refusal has the same text as a load that finds row and record in disagreement.
TEST_F(RunStoreTest, IdentityColumnsCannotBeRewritten) {
  insert(new_run("r1", "i1"));
  auto r = await(store->transition("r1", RunGuard::none(), [](RunCheckpoint& run) -> Status {
    run.input_id = "i2";
    return {};
  }));
  EXPECT_EQ(r.error().text(), "RUN_CHECKPOINT_INVALID: 执行记录身份或版本不一致");
  EXPECT_EQ(stored_revision("r1"), 0);
}

TEST_F(RunStoreTest, ConcurrentTransitionsAtOneRevisionHaveOneWinner) {
  insert(new_run("r1", "i1"));
  std::vector<Result<RunCheckpoint>> results;
  std::mutex m;
  auto writer = [&](bool output) {
    auto r = rt.block_on(store->transition("r1", RunGuard::revision(0),
                                           [output](RunCheckpoint& run) -> Status {
                                             run.has_output = output;
                                             run.has_tool_effects = !output;
                                             return {};
                                           }));
    // Both threads append to the same vector, so the push needs the lock. The transitions run
    // outside it and can still race.
    std::lock_guard lock(m);
    results.push_back(std::move(r));
  };
  std::thread a(writer, true);
  std::thread b(writer, false);
  a.join();
  b.join();
  ASSERT_EQ(results.size(), 2u);
  const int wins = (results[0].ok() ? 1 : 0) + (results[1].ok() ? 1 : 0);
  ASSERT_EQ(wins, 1);
  const auto& loser = results[0].ok() ? results[1] : results[0];
  const auto& winner = results[0].ok() ? results[0] : results[1];
  // This is the guard's text, not the shorter one of save_run_checkpoint: the second transition
  // met the row already at revision 1 and was refused before its own save.
  EXPECT_EQ(loser.error().text(), "RUN_STALE: 执行记录已更新或需要恢复");
  EXPECT_EQ(stored_revision("r1"), 1);
  EXPECT_EQ(*load("r1"), *winner);
}

TEST_F(RunStoreTest, WriterOnAnotherConnectionLosesToACommittedTransition) {
  insert(new_run("r1", "i1"));
  auto other = db::Connection::open(db->path(), db::OpenMode::read_write);
  ASSERT_TRUE(other.ok()) << other.error().text();
  ASSERT_TRUE(other->set_busy_timeout(2000).ok());
  auto seen = load_run_checkpoint(*other, "r1");
  ASSERT_TRUE(seen.ok()) << seen.error().text();

  ASSERT_TRUE(await(store->transition("r1", RunGuard::revision(0), set_output())).ok());

  // The copy still carries revision 0, while the row is at 1 by now. The save compares against the
  // row itself, so it notices a change made through another connection.
  RunCheckpoint changed = *seen;
  changed.has_tool_effects = true;
  Status lost = save_run_checkpoint(*other, *seen, changed);
  ASSERT_FALSE(lost.ok());
  EXPECT_EQ(lost.error().text(), "RUN_STALE: 执行记录已更新");
  auto now = load("r1");
  EXPECT_TRUE(now->has_output);
  EXPECT_FALSE(now->has_tool_effects);
  EXPECT_EQ(now->revision, 1u);
}

TEST_F(RunStoreTest, SecondOpenRunOfASessionIsRefusedByTheTable) {
  insert(new_run("r1", "i1"));
  RunCheckpoint second = new_run("r2", "i2");
  Status s = await(db->run([second](db::Connection& c) { return insert_run_checkpoint(c, second); }));
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().text().find("UNIQUE constraint failed"), std::string::npos)
      << s.error().text();
  RunCheckpoint same_input = new_run("r3", "i1");
  // A closed run does not count as the session's open one, which leaves the repeated input id i1
  // as the clash. The error names that column.
  same_input.phase = RunPhase::closed;
  s = await(db->run([same_input](db::Connection& c) { return insert_run_checkpoint(c, same_input); }));
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().text().find("session_run_checkpoints.input_id"), std::string::npos)
      << s.error().text();
}

TEST_F(RunStoreTest, ResultsCountAsSavedOnlyAsAssistantMessagesOfTheSession) {
  add_session("s2", "2024-01-01 00:00:00", "2024-01-01 00:00:00");
  sql("INSERT INTO messages (id, session_id, role, content) VALUES "
      "('a1','s1','assistant','x'), ('u1','s1','user','x'), ('o1','s2','assistant','x')");
  struct Case {
    std::vector<std::string> ids;
    bool saved;
  };
  // An empty list counts as saved, since nothing is outstanding. One wrong id spoils the answer
  // even next to a good one: u1 has the user role, o1 belongs to s2, and zz does not exist.
  const std::vector<Case> cases = {
      {{}, true}, {{"a1"}, true}, {{"a1", "u1"}, false}, {{"o1"}, false}, {{"zz", "a1"}, false}};
  for (const auto& c : cases) {
    RunCheckpoint run = new_run("r1", "i1");
    run.result_message_ids = c.ids;
    auto r = await(db->run([run](db::Connection& conn) { return run_results_saved(conn, run); }));
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(*r, c.saved) << ::testing::PrintToString(c.ids);
  }
}

TEST_F(RunStoreTest, UnsentCloseThroughATransitionIsFinalAndRepeatable) {
  insert(new_run("r1", "i1"));
  auto close = [](std::uint64_t revision) {
    // The argument is the revision the caller saw before the close. Closing at 0 moves the run to
    // 1; asking again with 0 is taken as a repeat and writes nothing, while 1 is refused although
    // it is then the current revision.
    return [revision](RunCheckpoint& run) -> Status { return run.close_unsent(revision); };
  };
  auto closed = await(store->transition("r1", RunGuard::none(), close(0)));
  ASSERT_TRUE(closed.ok()) << closed.error().text();
  EXPECT_EQ(closed->phase, RunPhase::closed);
  EXPECT_EQ(sql_text("SELECT phase FROM session_run_checkpoints"), "closed");
  auto repeated = await(store->transition("r1", RunGuard::none(), close(0)));
  ASSERT_TRUE(repeated.ok());
  EXPECT_EQ(repeated->revision, 1u);
  EXPECT_EQ(await(store->transition("r1", RunGuard::none(), close(1))).error().text(),
            "RUN_STALE: 不能将已派发输入标为未发送");
  // The session may now admit its next run.
  insert(new_run("r2", "i2"));
}

// The store keeps the neighbours in step by default; a store given empty hooks does not.
TEST_F(RunStoreTest, DefaultHooksKeepTheBoundQueueInputInStep) {
  auto bind_input = [&](const std::string& input, const std::string& run_id) {
    sql("INSERT INTO session_inputs(input_id,session_id,status,run_id,draft_json) VALUES('" +
        input + "','s1','dispatching','" + run_id + "','{\"inputId\":\"" + input +
        "\",\"sessionId\":\"s1\",\"content\":\"c\",\"config\":{}}')");
  };
  auto close = [](RunCheckpoint& run) -> Status { return run.close_unsent(run.revision); };

  insert(new_run("r1", "i1"));
  bind_input("q1", "r1");
  ASSERT_TRUE(await(store->transition("r1", RunGuard::none(), close)).ok());
  EXPECT_EQ(sql_text("SELECT status FROM session_inputs WHERE input_id='q1'"), "failed");
  EXPECT_EQ(sql_text("SELECT queue_pause_reason FROM sessions WHERE id='s1'"), "not_sent");

  sql("UPDATE sessions SET queue_paused=0,queue_pause_reason=NULL");
  insert(new_run("r2", "i2"));
  bind_input("q2", "r2");
  // With an empty before_save no neighbour is touched, so the run closes while its input stays
  // 'dispatching' and the queue is not paused.
  RunStore bare(db, RunTransitionHooks{});
  ASSERT_TRUE(await(bare.transition("r2", RunGuard::none(), close)).ok());
  EXPECT_EQ(sql_text("SELECT status FROM session_inputs WHERE input_id='q2'"), "dispatching");
  EXPECT_EQ(sql_i64("SELECT queue_paused FROM sessions WHERE id='s1'"), 0);
}

TEST_F(RunStoreTest, LegacyQuestionRunsNeedAnOpenFollowup) {
  add_session("s2", "2024-01-01 00:00:00", "2024-01-01 00:00:00");
  add_session("s3", "2024-01-01 00:00:00", "2024-01-01 00:00:00");
  auto asking = [](std::string run, std::string session, LegacyQuestionState state) {
    RunCheckpoint r = new_run(run, "in-" + run);
    r.session_id = std::move(session);
    r.phase = RunPhase::closed;
    r.blockers = {RunBlockerKind::legacy_question};
    r.legacy_followup = LegacyFollowup{"c1", "q", std::nullopt, 0, state, std::nullopt};
    return r;
  };
  insert(asking("p1", "s1", LegacyQuestionState::pending));
  insert(asking("p2", "s2", LegacyQuestionState::claimed));
  insert(asking("p3", "s3", LegacyQuestionState::settled));
  auto load_all = [&](std::vector<std::string> ids) {
    return await(db->run([ids](db::Connection& c) { return load_legacy_question_runs(c, ids); }));
  };
  auto open = load_all({"p2", "p1"});
  ASSERT_TRUE(open.ok()) << open.error().text();
  ASSERT_EQ(open->size(), 2u);
  EXPECT_EQ((*open)[0].run_id, "p2");
  EXPECT_EQ((*open)[1].run_id, "p1");
  EXPECT_EQ(load_all({"p1", "p3"}).error().text(), "LEGACY_CHECKPOINT_INVALID");
  // The missing run stands before p3 in the list, and it is the error reported, not p3's settled
  // state.
  EXPECT_EQ(load_all({"p1", "nope", "p3"}).error().text(), "RUN_NOT_FOUND: 执行记录不存在");
}

// Run by the test below in a child process: it changes run r1 inside a transaction and is
// killed before the commit. Skipped when not started that way.
constexpr const char* kChildDbVariable = "CORVANE_RUN_STORE_CHILD_DB";

TEST(RunStoreChild, KilledInsideATransition) {
  const char* path = ::getenv(kChildDbVariable);
  if (!path) GTEST_SKIP() << "only run as the child of KilledWriterLeavesThePreviousCheckpoint";
  auto conn = db::Connection::open(path, db::OpenMode::read_write);
  // The exit codes 3 to 6 tell the failures apart. The parent expects death by SIGKILL, so an
  // ordinary exit fails its test and prints the status.
  if (!conn) ::_exit(3);
  auto killed = [&](RunCheckpoint& run) -> Status {
    run.has_output = true;
    RunCheckpoint before = run;
    before.has_output = false;
    // Save from inside the mutation so the UPDATE has run when the process dies.
    RunCheckpoint after = run;
    // Uses the connection on which transition_run has its transaction open, so this write belongs
    // to that transaction and is not committed yet. SIGKILL cannot be caught, so no rollback code
    // of the program gets to run, and undoing the write is left to SQLite.
    if (!save_run_checkpoint(*conn, before, after).ok()) ::_exit(4);
    ::raise(SIGKILL);
    return {};
  };
  auto never = transition_run(*conn, RunTransitionHooks{}, "r1", RunGuard::none(), killed);
  ::_exit(never.ok() ? 5 : 6);
}

TEST_F(RunStoreTest, KilledWriterLeavesThePreviousCheckpoint) {
  insert(new_run("r1", "i1"));
  const std::string db_path = db->path().string();
  const std::string variable = std::string(kChildDbVariable) + "=" + db_path;
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=RunStoreChild.KilledInsideATransition";
  char* argv[] = {self.data(), filter.data(), nullptr};
  char* envp[] = {const_cast<char*>(variable.c_str()), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp), 0);
  int status = 0;
  // Waiting matters for more than the status: the checks below must run when the writer is gone
  // and its transaction can no longer commit.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
      << "child ended otherwise: " << status;

  auto after = load("r1");
  ASSERT_TRUE(after.ok()) << after.error().text();
  EXPECT_EQ(after->revision, 0u);
  EXPECT_FALSE(after->has_output);
  // The dead writer holds no lock: the next transition goes through.
  auto next = await(store->transition("r1", RunGuard::revision(0), set_output()));
  ASSERT_TRUE(next.ok()) << next.error().text();
  EXPECT_EQ(next->revision, 1u);
}

}  // namespace
}  // namespace corvane::services::run_store
